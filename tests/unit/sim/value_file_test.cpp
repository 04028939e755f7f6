// The simulator's often-replaced value files: a reader sees whole texts, the file it holds keeps its
// text and loses its name, and an unchanged value is left alone.
#include "sim/value_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

// The service keeps a value file open and takes a file with no link left as replaced: the file it
// holds must keep its text and lose its name, every time.
TEST(ValueFile, AReaderOfTheOldFileKeepsItsTextAndFindsItUnlinked) {
    Sandbox box;
    const std::string path = box.path("/gyro_value");
    box.write("/gyro_value", "0 0 0\n");
    sim::ValueFile v(path);
    for (int i = 1; i <= 3; ++i) {
        const std::string before = read_file(path);
        UniqueFd reader(open(path.c_str(), O_RDONLY));
        ASSERT_GE(reader.get(), 0);
        ASSERT_TRUE(v.write(std::to_string(i) + " " + std::to_string(i) + " 9\n"));
        EXPECT_EQ(read_fd(reader.get()), before) << "write " << i;
        struct stat st{};
        ASSERT_EQ(fstat(reader.get(), &st), 0);
        EXPECT_EQ(st.st_nlink, 0u) << "the replaced file still has a name at write " << i;
        EXPECT_EQ(read_file(path), std::to_string(i) + " " + std::to_string(i) + " 9\n");
    }
    EXPECT_FALSE(box.exists("/gyro_value.new")) << "a file left beside the value";
}

TEST(ValueFile, AnUnchangedValueIsLeftAlone) {
    Sandbox box;
    const std::string path = box.path("/value");
    box.write("/value", "0\n");
    sim::ValueFile v(path);
    ASSERT_TRUE(v.write("1\n"));
    const ino_t first = inode(path);
    ASSERT_TRUE(v.write("1\n"));
    EXPECT_EQ(inode(path), first) << "the same text again replaced the file";
    ASSERT_TRUE(v.write("2\n"));
    EXPECT_NE(inode(path), first);
    EXPECT_EQ(read_file(path), "2\n");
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
