// The wheel-hub lock's shared values as the service and the simulated hub lock read them.
#include <gtest/gtest.h>

#include <string>

#include "config/iot_config.h"

// Passes settings text straight to hub_lock_settings_from_text, without a file or a loaded copy,
// and compares all four fields. A value that is absent, in another section, out of range or not
// wholly a number gives way to the matching field of kHubLockDefaults.
TEST(HubLockSettings, FromTheSettingsTextWithBuiltInsForAbsentOrUnusableValues) {
    struct Case {
        const char* name;
        std::string text;
        HubLockSettings expected;
    };
    const HubLockSettings d = kHubLockDefaults;
    // Limits are tried just outside the range: 65536 is one above the largest generator, 1 is one
    // below the smallest modulus, and 0x100000000 is one above the largest 32-bit word. In 12x the
    // trailing letter spoils the number.
    const Case cases[] = {
        {"no keys", "[IotCfg]\nTidyDataInterval=30\n", d},
        {"all set, hex and decimal",
         "[IotCfg]\nHubLockGenerator=3\nHubLockModulus=0xFFF1\nHubLockWordLock=0x11223344\nHubLockWordUnlock=5\n",
         {3, 0xFFF1, 0x11223344, 5}},
        {"generator and modulus must stay below 65536", "[IotCfg]\nHubLockGenerator=65536\nHubLockModulus=70000\n", d},
        {"a modulus below 2 is unusable", "[IotCfg]\nHubLockModulus=1\n", d},
        {"not numbers", "[IotCfg]\nHubLockGenerator=seven\nHubLockWordLock=-1\nHubLockWordUnlock=12x\n", d},
        {"a word above 32 bits", "[IotCfg]\nHubLockWordLock=0x100000000\n", d},
        {"another section", "[Other]\nHubLockGenerator=3\n", d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HubLockSettings got = hub_lock_settings_from_text(c.text);
        EXPECT_EQ(got.generator, c.expected.generator);
        EXPECT_EQ(got.modulus, c.expected.modulus);
        EXPECT_EQ(got.lock_word, c.expected.lock_word);
        EXPECT_EQ(got.unlock_word, c.expected.unlock_word);
    }
}
