// Zip archives of log directories.
#pragma once

int iot_dir_compresse(const char* dir, const char* zip_path);
int iot_file_compresse(const char* file, const char* zip_path);
int iot_zip_file_decompresse(const char* zip_path, const char* entry, const char* out_path);
