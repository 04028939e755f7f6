// Periodic report tasks.
#pragma once

int init_rx820x();
