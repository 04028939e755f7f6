// Modem NV provisioning.
#pragma once

int check_default_nv();
