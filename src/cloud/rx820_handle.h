// Periodic report tasks.
#pragma once

int init_rx820x();
// Builds and publishes one event record of the given type (low 8 bits); the publish result.
int post_iot_event_trigger_message(int type);
