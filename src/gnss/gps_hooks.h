// What the positioning thread reads from the motion alarms: the move status, set after motion was
// seen and cleared here.
#pragma once

int get_ebike_move_status();
void set_ebike_move_status(int v);
