/*
 * Checks that BdSeqStore hands out the numbers 0 to 255 in a ring and keeps the last one used in a
 * file, so that a second store on the same path, playing the restarted process, goes on from
 * there. The usual order is load, then claimNext, then giveBack if the number was not used after
 * all. The fixture gives each test its own directory, and the state file does not exist until the
 * test or the store writes it.
 */
#include "edge/sparkplug/bdseq_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarnel::edge {
namespace {

class BdSeqFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's state.
        dir = std::filesystem::temp_directory_path() /
              ("bdseq-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "state").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // store opens it.
    void writeText(const std::string& text) { std::ofstream(path) << text; }

    std::uint8_t claim(BdSeqStore& store) {
        std::uint8_t n = 0;
        std::string error;
        // ASSERT macros return without a value, so a helper that returns one has to use EXPECT and
        // goes on after a failure.
        EXPECT_TRUE(store.claimNext(n, error)) << error;
        return n;
    }

    std::filesystem::path dir;
    std::string path;
};

TEST_F(BdSeqFile, ARestartedNodeGoesOnFromTheLastNumberUsed) {
    std::string error;
    {
        BdSeqStore store(path);
        ASSERT_TRUE(store.load(error)) << error;
        EXPECT_EQ(claim(store), 0);
        EXPECT_EQ(claim(store), 1);
    }
    BdSeqStore again(path);
    ASSERT_TRUE(again.load(error)) << error;
    EXPECT_EQ(claim(again), 2);
}

TEST_F(BdSeqFile, WrapsAfter255) {
    writeText("bdSeq=254\n");
    BdSeqStore store(path);
    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    EXPECT_EQ(claim(store), 255);
    EXPECT_EQ(claim(store), 0);
}

TEST_F(BdSeqFile, ANumberGivenBackIsUsedAgainAlsoAfterARestart) {
    writeText("bdSeq=7\n");
    std::string error;
    {
        BdSeqStore store(path);
        ASSERT_TRUE(store.load(error));
        EXPECT_EQ(claim(store), 8);
        store.giveBack();  // the CONNECT was never sent
        EXPECT_EQ(claim(store), 8);
        // The return has to reach the file as well: the new store below sees 7 as the last number
        // used and claims 8 again.
        store.giveBack();
    }
    BdSeqStore again(path);
    ASSERT_TRUE(again.load(error));
    EXPECT_EQ(claim(again), 8);
}

TEST_F(BdSeqFile, AFirstNumberGivenBackLeavesAnEmptyStateThatStartsAtZero) {
    std::string error;
    {
        BdSeqStore store(path);
        ASSERT_TRUE(store.load(error));
        EXPECT_EQ(claim(store), 0);
        // No number came before 0, so the state must say that none was used, in a form load
        // accepts. The next claim is then 0 again, not 1.
        store.giveBack();
    }
    BdSeqStore again(path);
    ASSERT_TRUE(again.load(error)) << error;
    EXPECT_EQ(claim(again), 0);
}

TEST_F(BdSeqFile, RefusesAStateItCannotTrust) {
    for (const char* text : {"bdSeq=256\n", "bdSeq=\n", "bdSeq=-1\n", "seq=3\n", "bdSeq=1x\n"}) {
        writeText(text);
        BdSeqStore store(path);
        std::string error;
        EXPECT_FALSE(store.load(error)) << text;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

TEST_F(BdSeqFile, TheStateDirectoryIsMadeOnFirstUse) {
    const std::string nested = (dir / "new" / "dir" / "state").string();
    BdSeqStore store(nested);
    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    EXPECT_EQ(claim(store), 0);
    EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(BdSeqFile, AStateFileThatCannotBeWrittenIsAnError) {
    // A path that runs through a regular file fails for every user, where permission bits would
    // not stop root.
    std::ofstream(dir / "plain-file") << "x";  // a file where a directory should be
    const std::string unusable = (dir / "plain-file" / "state").string();
    std::string error;
    BdSeqStore store(unusable);
    EXPECT_FALSE(store.load(error));
    EXPECT_NE(error.find("cannot read the state file " + unusable), std::string::npos) << error;

    BdSeqStore unread(unusable);  // a node that goes on anyway still claims nothing
    std::uint8_t n = 0;
    EXPECT_FALSE(unread.claimNext(n, error));
    EXPECT_NE(error.find("cannot write the state file"), std::string::npos) << error;
}

TEST(BdSeqMemory, WithoutAFileTheNumberLivesInMemory) {
    BdSeqStore store("");
    std::string error;
    ASSERT_TRUE(store.load(error));
    // Starting at 9 shows that the 0 below was written by claimNext.
    std::uint8_t n = 9;
    ASSERT_TRUE(store.claimNext(n, error));
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(store.claimNext(n, error));
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace tarnel::edge
