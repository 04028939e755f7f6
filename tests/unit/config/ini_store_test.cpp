// The INI store: lookups and changes against real files, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "config/iot_config.h"
#include "sandbox.h"

using namespace std::string_literals;

namespace {

// Runs a table of lookups and changes against the INI store, using real files in a sandbox. Each
// row starts from its own file text, loads it into the store's in-memory copy and makes one call.
// A lookup is judged by the text it gives, a change by the whole file afterwards and by reading
// the key back from memory. Loading comes first in each round, even when the file is missing, so
// that no row answers from an earlier row's copy. Separate tests cover number bases, several
// changes in one replacement, and dropping the copy.
constexpr const char* kIni = "/iot/conf/iot.ini";

// Value is the raw lookup that keeps quotes, while String strips a matching outer pair. Set covers
// replacing, inserting and deleting.
enum class Op { Value, String, Int, Double, Set };

struct Case {
    const char* name;
    // An empty text and nullopt are different cases: a change can append to an empty file, but it
    // never creates a missing one.
    std::optional<std::string> file;  // nullopt: no file at all
    Op op;
    const char* section;
    const char* key;
    const char* value;  // Set: the new value (nullptr deletes); lookups: the default text
    // Compared for Value, String and Set only; iniGetInt and iniGetDouble return the number
    // itself.
    int rc;
    std::string expect;  // lookups: the text out (or the number as text); Set: the whole file after
    // Includes the terminating NUL and must not exceed the 80 bytes that lookup() sets aside.
    int size = 64;       // lookup buffer size
};

// Both strings must be defined above kCases, which copies their text and keeps c_str() pointers
// into them while it is being initialised.
const std::string kLong61(61, 'x');  // "K=" + 61 characters: 63 characters of content
const std::string kLong62(62, 'x');  // 64 characters: the line is invisible

// The 63-character limit counts key, equals sign and value, but not a trailing comment. The append
// form writes "K = " with two blanks, so the 61-character value that fits as "K=" (2 + 61 = 63) is
// refused there (4 + 61 = 65). Buffer sizes include the NUL: "abcdef" into 3 bytes gives "ab", and
// "default" into 4 gives "def". A line that is too long is invisible to changes as well, which is
// why setting its key inserts a new line and leaves the old one standing.
const Case kCases[] = {
    // ---- lookups ----
    {"names fold case", "[IotCfg]\nReportingInterval=3600\n", Op::Value, "iotcfg", "reportinginterval", nullptr, 1,
     "3600"},
    {"blanks and comment", "[IotCfg]\nReportingInterval = 600 ; note\n", Op::Value, "IotCfg", "ReportingInterval",
     nullptr, 1, "600"},
    {"single quotes stripped", "[IotCfg]\nName='abc'\n", Op::String, "IotCfg", "Name", nullptr, 1, "abc"},
    {"single quotes kept raw", "[IotCfg]\nName='abc'\n", Op::Value, "IotCfg", "Name", nullptr, 1, "'abc'"},
    {"comment marks inside quotes", "[IotCfg]\nHost=\"a#b;c\" # real\n", Op::String, "IotCfg", "Host", nullptr, 1,
     "a#b;c"},
    {"single quote inside double", "[IotCfg]\nName=\"it's\" ; c\n", Op::String, "IotCfg", "Name", nullptr, 1, "it's"},
    {"double quote inside single", "[IotCfg]\nName='say \"hi' ; c\n", Op::String, "IotCfg", "Name", nullptr, 1,
     "say \"hi"},
    {"unmatched quotes stay", "[IotCfg]\nName='abc\"\n", Op::String, "IotCfg", "Name", nullptr, 1, "'abc\""},
    {"pair of quotes is empty text", "[IotCfg]\nName=\"\"\n", Op::String, "IotCfg", "Name", "d", 1, ""},
    {"empty value reads as default and ends the scan", "[IotCfg]\nK=\nK=5\n", Op::Value, "IotCfg", "K", "dflt", 0,
     "dflt"},
    {"first matching line wins", "[IotCfg]\nK=1\nk=2\n", Op::Value, "IotCfg", "K", nullptr, 1, "1"},
    {"key of another section", "[Other]\nK=1\n[IotCfg]\nJ=2\n", Op::Value, "IotCfg", "K", nullptr, 0, ""},
    {"section ends at the next header", "[IotCfg]\nA=1\n[Other]\nK=2\n", Op::Value, "IotCfg", "K", "d", 0, "d"},
    {"no section: keys before the first header", "K=0\n[IotCfg]\nK=1\n", Op::Value, nullptr, "K", nullptr, 1, "0"},
    {"no section: stops at the first header", "[IotCfg]\nK=1\n", Op::Value, nullptr, "K", nullptr, 0, ""},
    {"blanks inside the brackets and around the key", "[ IotCfg ]\n\t A  =  1 \n", Op::Value, "IotCfg", "A", nullptr, 1,
     "1"},
    {"comment lines", "# K=1\n; K=2\n[IotCfg]\n#K=3\n  ;K=4\nK=5\n", Op::Value, "IotCfg", "K", nullptr, 1, "5"},
    {"63 characters of content", "[IotCfg]\nK=" + kLong61 + "\n", Op::Value, "IotCfg", "K", nullptr, 1, kLong61},
    {"the comment is not content", "[IotCfg]\nK=" + kLong61 + "   ; a long comment\n", Op::Value, "IotCfg", "K",
     nullptr, 1, kLong61},
    {"64 characters: invisible", "[IotCfg]\nK=" + kLong62 + "\n", Op::Value, "IotCfg", "K", "d", 0, "d"},
    {"CRLF line ends", "[IotCfg]\r\nA=1\r\nB=2\r\n", Op::Value, "IotCfg", "B", nullptr, 1, "2"},
    {"CR line ends", "[IotCfg]\rA=1\rB=2", Op::Value, "IotCfg", "B", nullptr, 1, "2"},
    {"a NUL ends the scan", "[IotCfg]\nA=1\n\0B=2\n"s, Op::Value, "IotCfg", "B", "d", 0, "d"},
    {"value truncated to the buffer", "[IotCfg]\nA=abcdef\n", Op::Value, "IotCfg", "A", nullptr, 1, "ab", 3},
    {"default truncated to the buffer", "[IotCfg]\n", Op::String, "IotCfg", "A", "default", 0, "def", 4},
    {"no file: raw lookup gives empty text", std::nullopt, Op::Value, "IotCfg", "A", "d", 0, ""},
    {"no file: string lookup gives the default", std::nullopt, Op::String, "IotCfg", "A", "d", 0, "d"},
    {"int in hex", "[IotCfg]\nA=0x1A\n", Op::Int, "IotCfg", "A", nullptr, 1, "26"},
    {"int in octal", "[IotCfg]\nA=010\n", Op::Int, "IotCfg", "A", nullptr, 1, "8"},
    {"int absent gives the default", "[IotCfg]\n", Op::Int, "IotCfg", "A", nullptr, 0, "-7"},
    {"double", "[IotCfg]\nA=2.5\n", Op::Double, "IotCfg", "A", nullptr, 1, "2.5"},

    // ---- changes: the whole file after ----
    {"replace keeps the comment", "[IotCfg]\nReportingInterval = 600 ; note\n", Op::Set, "IotCfg", "ReportingInterval",
     "900", 1, "[IotCfg]\nReportingInterval=900 ; note\n"},
    {"replace drops indentation, case and trailing blanks", "[IotCfg]\n  reportinginterval=1  \nX=2\n", Op::Set,
     "IotCfg", "ReportingInterval", "5", 1, "[IotCfg]\nReportingInterval=5\nX=2\n"},
    {"replace an empty value", "[IotCfg]\nA=\n", Op::Set, "IotCfg", "A", "1", 1, "[IotCfg]\nA=1\n"},
    {"insert after the last key, before blank lines", "[IotCfg]\nA=1\n\n# c\n\n[Other]\nB=2\n", Op::Set, "IotCfg", "C",
     "3", 1, "[IotCfg]\nA=1\nC=3\n\n# c\n\n[Other]\nB=2\n"},
    {"insert after a header without keys", "[IotCfg]\n\n[Other]\n", Op::Set, "IotCfg", "A", "1", 1,
     "[IotCfg]\nA=1\n\n[Other]\n"},
    {"only the first of two equal sections", "[IotCfg]\nA=1\n[IotCfg]\nB=2\n", Op::Set, "IotCfg", "B", "3", 1,
     "[IotCfg]\nA=1\nB=3\n[IotCfg]\nB=2\n"},
    // A last line without its line end is ended first, never run into the new key.
    {"insert after a last key without line end", "[IotCfg]\nA=1", Op::Set, "IotCfg", "B", "2", 1,
     "[IotCfg]\nA=1\nB=2\n"},
    {"insert after a last header without line end", "[IotCfg]", Op::Set, "IotCfg", "B", "2", 1, "[IotCfg]\nB=2\n"},
    {"append a missing section", "[Other]\nB=2\n", Op::Set, "IotCfg", "A", "1", 1, "[Other]\nB=2\n\n[IotCfg]\nA = 1\n"},
    {"append to an existing empty file", "", Op::Set, "IotCfg", "A", "1", 1, "\n[IotCfg]\nA = 1\n"},
    {"a 64-character line gets a second, shorter line", "[IotCfg]\nK=" + kLong62 + "\n", Op::Set, "IotCfg", "K", "1", 1,
     "[IotCfg]\nK=1\nK=" + kLong62 + "\n"},
    // A line a lookup would not give back as written is refused and nothing is written.
    {"63 characters of content are written", "[IotCfg]\n", Op::Set, "IotCfg", "K", kLong61.c_str(), 1,
     "[IotCfg]\nK=" + kLong61 + "\n"},
    {"64 characters of content are refused", "[IotCfg]\nA=1\n", Op::Set, "IotCfg", "K", kLong62.c_str(), 0,
     "[IotCfg]\nA=1\n"},
    {"a longer line in place of a short one is refused", "[IotCfg]\nK=1\n", Op::Set, "IotCfg", "K", kLong62.c_str(), 0,
     "[IotCfg]\nK=1\n"},
    {"the blanks of the append form count", "[Other]\n", Op::Set, "IotCfg", "K", kLong61.c_str(), 0, "[Other]\n"},
    {"a header over 63 characters is refused", "[IotCfg]\n", Op::Set, kLong62.c_str(), "K", "1", 0, "[IotCfg]\n"},
    {"a semicolon would cut the value", "[IotCfg]\nA=1\n", Op::Set, "IotCfg", "A", "x;y", 0, "[IotCfg]\nA=1\n"},
    {"a hash would cut the value", "[IotCfg]\n", Op::Set, "IotCfg", "A", "#x", 0, "[IotCfg]\n"},
    {"quoted comment marks are kept", "[IotCfg]\n", Op::Set, "IotCfg", "A", "x';'y", 1, "[IotCfg]\nA=x';'y\n"},
    {"an open quote would swallow the kept comment", "[IotCfg]\nA=1 ; note\n", Op::Set, "IotCfg", "A", "x'y", 0,
     "[IotCfg]\nA=1 ; note\n"},
    {"an equals sign in the key", "[IotCfg]\n", Op::Set, "IotCfg", "A=B", "1", 0, "[IotCfg]\n"},
    {"delete a key line", "[IotCfg]\nA=1 ; gone too\nB=2\n", Op::Set, "IotCfg", "A", nullptr, 1, "[IotCfg]\nB=2\n"},
    {"delete an absent key", "[IotCfg]\nB=2\n", Op::Set, "IotCfg", "A", nullptr, 0, "[IotCfg]\nB=2\n"},
    {"CRLF replace keeps the line ends", "[IotCfg]\r\nA=1\r\nB=2\r\n", Op::Set, "IotCfg", "A", "9", 1,
     "[IotCfg]\r\nA=9\r\nB=2\r\n"},
    // "\r\n" is two line ends, so the new line goes between them.
    {"CRLF insert after the last key's CR", "[IotCfg]\r\nA=1\r\n", Op::Set, "IotCfg", "C", "3", 1,
     "[IotCfg]\r\nA=1\rC=3\n\n"},
    {"CRLF delete leaves the LF", "[IotCfg]\r\nA=1\r\nB=2\r\n", Op::Set, "IotCfg", "A", nullptr, 1,
     "[IotCfg]\r\n\nB=2\r\n"},
    {"no file: nothing is created", std::nullopt, Op::Set, "IotCfg", "A", "1", 0, ""},
};

std::string lookup(const Case& c) {
    switch (c.op) {
        case Op::Int:
            // The default is -7, the text that the row for an absent int expects.
            return std::to_string(iniGetInt(c.section, c.key, -7));
        case Op::Double: {
            std::array<char, 32> buf{};
            // %g prints 2.5 as "2.5", where std::to_string would give "2.500000" and not match the
            // table.
            snprintf(buf.data(), buf.size(), "%g", iniGetDouble(c.section, c.key, -1.0));
            return buf.data();
        }
        // Takes Value and String. Set rows never get here, because the test handles them itself.
        default: {
            std::array<char, 80> buf;
            // With the buffer filled beforehand, an expected empty text must have been written by
            // the call and cannot be left over from initialisation.
            buf.fill('#');
            int rc = c.op == Op::Value ? iniGetValue(c.section, c.key, buf.data(), c.size, c.value)
                                       : iniGetString(c.section, c.key, buf.data(), c.size, c.value);
            // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
            EXPECT_EQ(rc, c.rc);
            return buf.data();
        }
    }
}

}  // namespace

TEST(IniStore, LookupsAndChanges) {
    velora_test::Sandbox sb;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // One sandbox serves all rows, so the last row's file has to go, above all before a row
        // that wants none. Removing an absent file is not an error.
        std::filesystem::remove(sb.path(kIni));
        if (c.file) sb.write(kIni, *c.file);
        ASSERT_EQ(iniFileLoad(kSettingsPath), c.file ? 1 : 0);

        if (c.op != Op::Set) {
            EXPECT_EQ(lookup(c), c.expect);
            continue;
        }
        EXPECT_EQ(iniSetString(c.section, c.key, c.value), c.rc);
        // Without a file there is nothing to read back, so the check is only that the refused
        // change did not create one.
        if (!c.file) {
            EXPECT_FALSE(sb.exists(kIni));
            continue;
        }
        EXPECT_EQ(sb.read(kIni), c.expect);
        // The in-memory copy follows the file.
        std::array<char, 64> buf{};
        // The buffer holds the longest value that can be written here, 61 characters and the NUL.
        int found = iniGetString(c.section, c.key, buf.data(), static_cast<int>(buf.size()), nullptr);
        // Deletions and refused changes have no new value to compare, so for them only the file is
        // checked.
        if (c.value && c.rc == 1) {
            EXPECT_EQ(found, 1);
            EXPECT_STREQ(buf.data(), c.value);
        }
    }
}

TEST(IniStore, SetIntFormatsByBase) {
    velora_test::Sandbox sb;
    sb.write(kIni, "[IotCfg]\n");
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    // The base decides the prefix that is written: 26 becomes 0x1a (16 + 10) in base 16 and 032 (3
    // * 8 + 2) in base 8. iniGetInt picks the base from that prefix, so both read back as 26.
    EXPECT_EQ(iniSetInt("IotCfg", "Hex", 26, 16), 1);
    EXPECT_EQ(iniSetInt("IotCfg", "Oct", 26, 8), 1);
    EXPECT_EQ(iniSetInt("IotCfg", "Dec", -26, 10), 1);
    // Each new key goes in after the section's last key, so the lines stand in the order of the
    // calls.
    EXPECT_EQ(sb.read(kIni), "[IotCfg]\nHex=0x1a\nOct=032\nDec=-26\n");
    EXPECT_EQ(iniGetInt("IotCfg", "Hex", 0), 26);
    EXPECT_EQ(iniGetInt("IotCfg", "Oct", 0), 26);
}

TEST(IniStore, SeveralKeysChangeInOneReplacementOrNotAtAll) {
    velora_test::Sandbox sb;
    const std::string before = "[IotCfg]\nA=1\nB=2\n";
    sb.write(kIni, before);
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);

    // The last change is refused: the earlier ones are not written either.
    const std::string too_long(70, 'b');
    // The third line would have 2 + 70 = 72 characters, over the limit of 63. It stands last so
    // that two acceptable changes come before the refusal. The entry only points into too_long,
    // which must outlive the call.
    const IniChange refused[] = {{"A", "10"}, {"C", "3"}, {"B", too_long.c_str()}};
    EXPECT_EQ(iniSetStrings("IotCfg", refused), 0);
    EXPECT_EQ(sb.read(kIni), before);
    // The in-memory copy must not keep the first change either.
    EXPECT_EQ(iniGetInt("IotCfg", "A", 0), 1);

    // Changes apply in order: A becomes 10, C=3 goes in after B, B is deleted because its value is
    // null, and the second entry for A turns 10 into 11.
    const IniChange all[] = {{"A", "10"}, {"C", "3"}, {"B", nullptr}, {"A", "11"}};
    EXPECT_EQ(iniSetStrings("IotCfg", all), 1);
    EXPECT_EQ(sb.read(kIni), "[IotCfg]\nA=11\nC=3\n");
    EXPECT_EQ(iniGetInt("IotCfg", "C", 0), 3);
    // An empty list counts as failure, not as a change that succeeded.
    EXPECT_EQ(iniSetStrings("IotCfg", {}), 0);
}

TEST(IniStore, FileFreeForgetsTheCopy) {
    velora_test::Sandbox sb;
    sb.write(kIni, "[IotCfg]\nA=1\n");
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    iniFileFree();
    // The file still says 1, so getting the default 5 shows that lookups use the copy and do not
    // reopen the file.
    EXPECT_EQ(iniGetInt("IotCfg", "A", 5), 5);
    // With no copy loaded a change is refused, and the keys already in the file survive.
    EXPECT_EQ(iniSetString("IotCfg", "A", "2"), 0);
    EXPECT_EQ(sb.read(kIni), "[IotCfg]\nA=1\n");
}
