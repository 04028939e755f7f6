#pragma once

int NX_SIM_GetIMSI(char* out, int size);
int NX_SIM_GetICCID(char* out, int size);
