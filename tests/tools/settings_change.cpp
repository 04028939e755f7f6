// One settings change in a process of its own, for the power-cut tests: the process that is cut.
//   settings_change ROOT broker HOST PORT USER PASS    the cloud's broker change (four keys)
//   settings_change ROOT phone-server HOST PORT        the phone app's server change (four keys)
//   settings_change ROOT libpath PATH                  the library-path file
//   settings_change ROOT library PATH                  a new library checked, synced and named there
// Exit status 0 when the change was made, 1 when it was refused, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/iot_config.h"
#include "update/zirko_opencpu.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    setenv("VELORA_ROOT", argv[1], 1);
    const std::string_view what = argv[2];
    if (!iniFileLoad(kSettingsPath)) return 1;
    int ok = 0;
    if (what == "broker" && argc == 7)
        ok = set_mqtt_broker(argv[3], atoi(argv[4]), argv[5], argv[6]);
    else if (what == "phone-server" && argc == 5)
        ok = set_broker_address(argv[3], atoi(argv[4]), true);
    else if (what == "libpath" && argc == 4)
        ok = set_so_libiot(argv[3]);
    else if (what == "library" && argc == 4)
        ok = switch_library(argv[3]);
    else
        return 2;
    return ok == 1 ? 0 : 1;
}
