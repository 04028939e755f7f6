/*
 * Hands out the IMEI as text in the caller's buffer.
 */
#pragma once

int NX_DEV_GetImei(char* out, int size);
