// Text-mode files, the text console and backslash names.
#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A private directory that the test works in and removes afterwards.
class TempDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/plat_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        plat_set_text_block(PLAT_TEXT_BLOCK);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void put(const std::string &name, const std::string &bytes) const
    {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string get(const std::string &name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Reads the whole file through a text stream with reads of chunk bytes.
std::string read_text(const std::string &p, std::size_t chunk)
{
    FILE *f = plat_fopen(p.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (!f)
        return "<open failed>";
    std::string out;
    char buf[70000];
    for (int guard = 0; guard < 1000000; guard++) {
        std::size_t n = fread(buf, 1, chunk, f);
        out.append(buf, n);
        if (n < chunk)
            break;
    }
    EXPECT_TRUE(feof(f));
    EXPECT_FALSE(ferror(f));
    fclose(f);
    return out;
}

struct ReadCase {
    const char *what;
    std::string file;
    std::string delivered;
};

const ReadCase read_cases[] = {
    {"empty file", "", ""},
    {"CR LF becomes LF", "ab\r\ncd\r\n", "ab\ncd\n"},
    {"lone LF kept", "ab\ncd\n", "ab\ncd\n"},
    {"lone CR kept", "ab\rcd\r", "ab\rcd\r"},
    {"CR CR LF keeps the first CR", "a\r\r\nb", "a\r\nb"},
    {"LF CR is not a pair", "a\n\rb", "a\n\rb"},
    {"0x1A inside kept", "a\x1A" "b", "a\x1A" "b"},
    {"0x1A last dropped", "ab\x1A", "ab"},
    {"only 0x1A", "\x1A", ""},
    {"two 0x1A keep one", "\x1A\x1A", "\x1A"},
    {"CR then 0x1A last", "a\r\x1A", "a\r"},
    {"CR LF then 0x1A last", "a\r\n\x1A", "a\n"},
    {"0x1A before CR LF", "a\x1A\r\n", "a\x1A\n"},
    {"NUL passes", std::string("a\0b\r\n", 5), std::string("a\0b\n", 4)},
};

// Every case read with every small block size puts every seam (CR|LF,
// CR|0x1A, 0x1A|end) between two reads of the descriptor somewhere.
TEST_F(TempDir, TextReadTable)
{
    for (const ReadCase &c : read_cases) {
        put("t", c.file);
        for (std::size_t block : {std::size_t(1), std::size_t(2), std::size_t(3), PLAT_TEXT_BLOCK}) {
            for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(65536)}) {
                plat_set_text_block(block);
                EXPECT_EQ(read_text(path("t"), chunk), c.delivered)
                    << c.what << ", block " << block << ", chunk " << chunk;
            }
        }
    }
}

// With the full block size, a CR LF whose CR is the last byte of the first
// read of the disk still arrives as one LF.
TEST_F(TempDir, TextReadSeamAtFullBlock)
{
    std::string file(PLAT_TEXT_BLOCK - 1, 'a');
    file += "\r\nz";
    put("t", file);
    std::string want(PLAT_TEXT_BLOCK - 1, 'a');
    want += "\nz";
    EXPECT_EQ(read_text(path("t"), 65536), want);

    // And a 0x1A that ends the first block is not the file's last byte.
    std::string sub(PLAT_TEXT_BLOCK - 1, 'b');
    sub += "\x1A" "c";
    put("s", sub);
    EXPECT_EQ(read_text(path("s"), 65536), sub);
}

TEST_F(TempDir, TextReadLinesWithFgets)
{
    put("t", "one two\r\nthree\r\n\x1A");
    plat_set_text_block(5);
    FILE *f = plat_fopen(path("t").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "one two\n");
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "three\n");
    EXPECT_EQ(fgets(line, sizeof line, f), nullptr);
    EXPECT_TRUE(feof(f));
    fclose(f);
}

struct WriteCase {
    const char *what;
    std::string given;
    std::string stored;
};

const WriteCase write_cases[] = {
    {"plain text", "abc", "abc"},
    {"LF becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
    {"LF after CR still doubled", "a\r\n", "a\r\r\n"},
    {"LF first and alone", "\n", "\r\n"},
    {"0x1A written as is", "\x1A", "\x1A"},
    {"long run crosses the write chunk", std::string(20000, '\n'), [] {
         std::string s;
         for (int i = 0; i < 20000; i++)
             s += "\r\n";
         return s;
     }()},
};

TEST_F(TempDir, TextWriteTable)
{
    for (const WriteCase &c : write_cases) {
        FILE *f = plat_fopen(path("w").c_str(), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fwrite(c.given.data(), 1, c.given.size(), f), c.given.size()) << c.what;
        EXPECT_EQ(fclose(f), 0);
        EXPECT_EQ(get("w"), c.stored) << c.what;
    }
}

TEST_F(TempDir, TextWriteCountsDeliveredBytesAndTruncates)
{
    put("w", "old contents that must go");
    FILE *f = plat_fopen(path("w").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fprintf(f, "x%d\n", 5), 3);
    EXPECT_EQ(fputs("y\n", f), 1);  // any non-negative value
    fclose(f);
    EXPECT_EQ(get("w"), "x5\r\ny\r\n");
}

TEST_F(TempDir, TextWriteToFullDeviceFails)
{
    FILE *f = plat_fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_LT(fwrite("abc\n", 1, 4, f), 4u);
    EXPECT_TRUE(ferror(f));
    fclose(f);
}

TEST_F(TempDir, BinaryModesAreByteForByte)
{
    put("b", "a\r\nb\x1A");
    FILE *f = plat_fopen(path("b").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 5u);
    fclose(f);
    f = plat_fopen(path("c").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("x\ny", f);
    fclose(f);
    f = plat_fopen(path("c").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fputs("\n", f);
    fclose(f);
    EXPECT_EQ(get("c"), "x\ny\n");
}

TEST_F(TempDir, BackslashIsTheDirectorySeparator)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    std::string dosname = dir + "\\sub\\F.TXT";
    FILE *f = plat_fopen(dosname.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("hi", f);
    fclose(f);
    EXPECT_EQ(get("sub/F.TXT"), "hi");
    f = plat_fopen(dosname.c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(plat_remove(dosname.c_str()), 0);
    EXPECT_NE(access(path("sub/F.TXT").c_str(), F_OK), 0);
    errno = 0;
    EXPECT_EQ(plat_remove(dosname.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TempDir, OverlongNameFails)
{
    std::string name(PLAT_NAME_MAX, 'n');
    errno = 0;
    EXPECT_EQ(plat_fopen(name.c_str(), "wb"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(plat_fopen(name.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(plat_remove(name.c_str()), -1);
}

TEST_F(TempDir, MissingFileFailsWithErrno)
{
    errno = 0;
    EXPECT_EQ(plat_fopen(path("none").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Runs body in a child whose standard output is a pipe and which has made
// its console a text stream; what reached the pipe, and the child's status.
std::string console_of(void (*body)(void), int *status)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        plat_console_text();
        body();
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    *status = -1;
    if (pid < 0 || waitpid(pid, status, 0) != pid)
        return "child lost";
    return got;
}

TEST(Console, EveryLfReachesTheDescriptorAsCrLf)
{
    int status;
    std::string got = console_of(
        [] {
            printf("a\r\n");
            puts("b");
            printf("%s", "c\n");
            fflush(stdout);
            setvbuf(stdout, nullptr, _IONBF, 0);
            printf("d\n");
            printf("e");  // no line end: must still reach the descriptor by exit
            std::exit(0);
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "a\r\r\nb\r\nc\r\nd\r\ne");
}

// A run that is killed or hangs has still logged every line it printed,
// also when its console is a pipe (cron's log); a line not yet ended may
// be lost.
TEST(Console, EveryCompleteLineReachesAPipeAtOnce)
{
    int status;
    std::string got = console_of(
        [] {
            puts("Connected");
            printf("%s\r\n", "group");
            printf("partial");
            _exit(0);  // as if killed: nothing is flushed at exit
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(got, "Connected\r\ngroup\r\r\n");
}

// Locks: held after the stream that took them is closed, refused to a
// second open of the file, and refused when the name has meanwhile come to
// name another file (a run that replaced it).
class Locks : public TempDir {
protected:
    void TearDown() override
    {
        plat_files_reset();
        TempDir::TearDown();
    }
    int lock(const std::string &name)
    {
        FILE *f = plat_fopen(path(name).c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (!f)
            return -2;
        int r = plat_lock(f, path(name).c_str(), true);
        fclose(f);
        return r;
    }
};

TEST_F(Locks, HeldUntilResetAndOnlyOnce)
{
    put("a.cfg", "x");
    put("b.cfg", "y");
    EXPECT_EQ(lock("a.cfg"), PLAT_LOCKED);
    EXPECT_EQ(lock("a.cfg"), PLAT_IN_USE);
    EXPECT_EQ(lock("b.cfg"), PLAT_LOCKED);
    plat_files_reset();
    EXPECT_EQ(lock("a.cfg"), PLAT_LOCKED);
}

TEST_F(Locks, NameThatMovedOnIsInUse)
{
    put("a.cfg", "old");
    FILE *f = plat_fopen(path("a.cfg").c_str(), "r");
    ASSERT_NE(f, nullptr);
    put("new.cfg", "new");
    ASSERT_EQ(rename(path("new.cfg").c_str(), path("a.cfg").c_str()), 0);
    EXPECT_EQ(plat_lock(f, path("a.cfg").c_str(), true), PLAT_IN_USE);
    fclose(f);
    EXPECT_EQ(lock("a.cfg"), PLAT_LOCKED);
}

// Replacement: the old file stays as it was until the commit, which keeps
// its permission bits and a symlink to it; an abort leaves no new file.
TEST_F(TempDir, ReplaceCommitAndAbort)
{
    put("real.cfg", "old");
    ASSERT_EQ(chmod(path("real.cfg").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.cfg", path("link.cfg").c_str()), 0);
    const std::string fresh = path("real.cfg.gathrix-new");

    FILE *f = plat_replace_open(path("link.cfg").c_str());
    ASSERT_NE(f, nullptr);
    fputs("aborted", f);
    plat_replace_abort(f);
    EXPECT_EQ(get("real.cfg"), "old");
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);

    f = plat_replace_open(path("link.cfg").c_str());
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    fflush(f);
    EXPECT_EQ(get("real.cfg"), "old");
    EXPECT_EQ(plat_replace_commit(f), 0);
    EXPECT_EQ(get("real.cfg"), "new");
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(lstat(path("link.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path("real.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace

namespace {

// A file that holds secrets is read only when no one but its owner may
// read it, and only when it is a regular file that fits.
TEST_F(TempDir, PrivateFileIsReadOnlyWhenOthersCannotReadIt)
{
    const struct {
        mode_t mode;
        int result;
    } rows[] = {
        {0600, 0}, {0400, 0}, {0700, 0}, {0640, -2}, {0604, -2}, {0620, -2}, {0602, -2}, {0644, -2},
    };
    for (const auto &row : rows) {
        put("netrc", "machine a login b password c\n");
        ASSERT_EQ(chmod(path("netrc").c_str(), row.mode), 0);
        char buf[64] = "untouched";
        std::size_t len = 99;
        EXPECT_EQ(plat_read_private(path("netrc").c_str(), buf, sizeof buf, &len), row.result)
            << std::oct << row.mode;
        if (row.result == 0)
            EXPECT_EQ(std::string(buf, len), "machine a login b password c\n");
        else
            EXPECT_EQ(len, 0u);
    }
}

TEST_F(TempDir, PrivateFileFailures)
{
    char buf[8];
    std::size_t len = 99;
    errno = 0;
    EXPECT_EQ(plat_read_private(path("missing").c_str(), buf, sizeof buf, &len), -1);
    EXPECT_EQ(errno, ENOENT);

    // Exactly the buffer's size does not fit: there is no room to see the end.
    put("big", "12345678");
    chmod(path("big").c_str(), 0600);
    EXPECT_EQ(plat_read_private(path("big").c_str(), buf, sizeof buf, &len), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << "wiped";

    // A FIFO or a directory in its place neither blocks nor is read.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(plat_read_private(path("fifo").c_str(), buf, sizeof buf, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    EXPECT_EQ(plat_read_private(path("dir").c_str(), buf, sizeof buf, &len), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
