// The simulator's often-replaced value files: a reader sees whole texts, the file is replaced
// without making or freeing files, and an unchanged value is left alone.
#include "sim/value_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sandbox.h"

using namespace velora_test;

namespace {

ino_t inode(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a reader that opened the file at some moment reads from that descriptor later.
std::string read_fd(int fd) {
    std::string out(64, '\0');
    const ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(ValueFile, HoldsTheLastTextWholeLongerOrShorter) {
    Sandbox box;
    const std::string path = box.path("/acc_value");
    sim::ValueFile v(path);
    for (const char* text : {"0 0 0\n", "-12345 -678 16374\n", "1 2 3\n", "", "7 7 7\n"}) {
        ASSERT_TRUE(v.write(text));
        EXPECT_EQ(read_file(path), text);
    }
}

TEST(ValueFile, AReaderKeepsTheTextItOpenedForTwoReplacements) {
    Sandbox box;
    const std::string path = box.path("/gyro_value");
    box.write("/gyro_value", "0 0 0\n");
    sim::ValueFile v(path);
    ASSERT_TRUE(v.write("11 11 11\n"));
    UniqueFd reader(open(path.c_str(), O_RDONLY));
    ASSERT_GE(reader.get(), 0);
    ASSERT_TRUE(v.write("22 22 22\n"));
    EXPECT_EQ(read_fd(reader.get()), "11 11 11\n");
    ASSERT_TRUE(v.write("3 3 3\n"));
    EXPECT_EQ(read_fd(reader.get()), "11 11 11\n") << "the spare written next must not be the one just left";
    EXPECT_EQ(read_file(path), "3 3 3\n");
}

TEST(ValueFile, ReplacesWithoutMakingFilesAndLeavesAnUnchangedValue) {
    Sandbox box;
    const std::string path = box.path("/value");
    box.write("/value", "0\n");
    sim::ValueFile v(path);
    ASSERT_TRUE(v.write("1\n"));
    ASSERT_TRUE(v.write("2\n"));
    const std::set<ino_t> files{inode(path), inode(path + ".new0"), inode(path + ".new1")};
    ASSERT_EQ(files.size(), 3u);
    ASSERT_EQ(files.count(0), 0u);
    for (int i = 3; i < 40; ++i) {
        ASSERT_TRUE(v.write(std::to_string(i) + "\n"));
        ASSERT_EQ(files.count(inode(path)), 1u) << "a new file at write " << i;
        ASSERT_EQ(read_file(path), std::to_string(i) + "\n");
    }
    const ino_t now = inode(path);
    ASSERT_TRUE(v.write("39\n"));
    EXPECT_EQ(inode(path), now) << "the same text again replaced the file";
    ASSERT_TRUE(v.write("40\n"));
    EXPECT_NE(inode(path), now);
}

TEST(ValueFile, MakesTheValueWhenThereIsNoneYet) {
    Sandbox box;
    sim::ValueFile v(box.path("/proc_uptime"));
    ASSERT_TRUE(v.write("1.00 1.00\n"));
    EXPECT_EQ(box.read("/proc_uptime"), "1.00 1.00\n");
    ASSERT_TRUE(v.write("2.00 2.00\n"));
    EXPECT_EQ(box.read("/proc_uptime"), "2.00 2.00\n");
}

}  // namespace
