// Modem NV provisioning: the modem items the box needs, checked over the AT channel at every start
// and rewritten when they differ; a change that takes effect only after a restart reboots the box.
#pragma once

#include <pthread.h>

#include <string_view>

pthread_t check_default_nv();

// Item checks: 2 already right, 1 (2 for the GNSS item) after a rewrite, 0 unreadable.
int check_ps();
int check_data_qos();
int disable_ims();
int check_gps_ldm();
int enable_ps();
int enable_data_qos();
int enable_ims();
int check_nvburs();
int check_cgdcont();
int check_nv_common(const char* item, const char* value);
int check_efs_common(const char* path, const char* value);
int check_lte_calibration();
int check_PCBA_test1();
int check_PCBA_test2();

// The context list answer: the context to delete (N + 1 for the first context N named twice), or 0
// when the list is in order.
int cgdcont_duplicate(std::string_view reply);
