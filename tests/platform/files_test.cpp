// Text-mode files, the text console and backslash names.
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
    // Locks a.cfg with take, through a stream opened before another run
    // replaced the file: take's result.
    int lock_moved_on(int (*take)(FILE *, const char *))
    {
        put("a.cfg", "old");
        FILE *f = plat_fopen(path("a.cfg").c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (!f)
            return -2;
        put("new.cfg", "new");
        EXPECT_EQ(rename(path("new.cfg").c_str(), path("a.cfg").c_str()), 0);
        int r = take(f, path("a.cfg").c_str());
        fclose(f);
        return r;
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
    EXPECT_EQ(lock_moved_on([](FILE *f, const char *name) { return plat_lock(f, name, true); }), PLAT_IN_USE);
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

namespace {

// How long a child of a test may take before it is killed as hung.
constexpr int CHILD_WAIT_MS = 10000;

// A user that is not the one running the tests (root), and one more for a
// third party's files.
uid_t nobody_uid(void)
{
    const struct passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}
gid_t nobody_gid(void)
{
    const struct passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_gid : 65534;
}
constexpr uid_t OTHER_UID = 4242;

// Runs body in a child process, as user uid (with nobody's group and no
// supplementary groups) unless uid is our own. body's result (0 to 255),
// or -1 when the child failed to become uid, died or had to be killed
// after CHILD_WAIT_MS.
int in_child(uid_t uid, const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setegid(nobody_gid()) != 0 || seteuid(uid) != 0))
            _exit(254);
        _exit(body());
    }
    if (pid < 0)
        return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHILD_WAIT_MS);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 254 ? WEXITSTATUS(status) : -1;
}

// The names in directory d, sorted.
std::vector<std::string> names_in(const std::string &d)
{
    std::vector<std::string> out;
    DIR *dir = opendir(d.c_str());
    if (!dir)
        return out;
    while (const struct dirent *e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// A directory for the cases of other users: the test's own, which they
// may enter, with "shared" in it, sticky and writable by all, as /tmp is.
class SharedDir : public TempDir {
public:
    using TempDir::get;
    using TempDir::path;
    using TempDir::put;
    std::string shared;
    void SetUp() override
    {
        TempDir::SetUp();
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        shared = path("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    }
    void TearDown() override
    {
        plat_files_reset();
        TempDir::TearDown();
    }
    // A file named name (below the test's directory) with bytes, owned by uid.
    void put_as(const std::string &name, const std::string &bytes, uid_t uid, mode_t mode = 0644) const
    {
        put(name, bytes);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
        ASSERT_EQ(lchown(path(name).c_str(), uid, nobody_gid()), 0);
    }
    void link_as(const std::string &target, const std::string &name, uid_t uid) const
    {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
        ASSERT_EQ(lchown(path(name).c_str(), uid, nobody_gid()), 0);
    }
};

// What plat_open_output meets at a name, and what it must do: open it
// (err 0) or refuse it with err, at once and touching nothing.
struct OutputCase {
    const char *what;
    std::function<void(SharedDir *)> setup;
    std::string name;  // below the test's directory, or absolute
    int err;
};

class OutputFiles : public SharedDir {
public:
    int listener = -1;  // a UNIX socket or a FIFO's reader held open
    void TearDown() override
    {
        if (listener >= 0)
            close(listener);
        listener = -1;
        SharedDir::TearDown();
    }

    void fifo(const std::string &name, bool with_reader)
    {
        ASSERT_EQ(mkfifo(path(name).c_str(), 0666), 0);
        if (with_reader)
            listener = open(path(name).c_str(), O_RDONLY | O_NONBLOCK);
    }
    void unix_socket(const std::string &name)
    {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(path(name).size(), sizeof sa.sun_path);
        std::strcpy(sa.sun_path, path(name).c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener, 1), 0);
    }
    void shared_owned_by(uid_t uid, mode_t mode)
    {
        ASSERT_EQ(chown(shared.c_str(), uid, nobody_gid()), 0);
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
    }
};

const uid_t ROOT = 0;

const OutputCase output_cases[] = {
    {"a FIFO without a reader", [](SharedDir *t) { static_cast<OutputFiles *>(t)->fifo("f", false); }, "f",
     EINVAL},
    {"a FIFO with a reader", [](SharedDir *t) { static_cast<OutputFiles *>(t)->fifo("f", true); }, "f",
     EINVAL},
    {"a UNIX socket", [](SharedDir *t) { static_cast<OutputFiles *>(t)->unix_socket("s"); }, "s", EINVAL},
    {"a device", [](SharedDir *) {}, "/dev/zero", EINVAL},
    {"our symlink to a device", [](SharedDir *t) { t->link_as("/dev/zero", "z", ROOT); }, "z", EINVAL},
    {"a directory", [](SharedDir *) {}, "shared", EISDIR},
    {"the null device", [](SharedDir *) {}, "/dev/null", 0},
    {"the null device under another name", [](SharedDir *t) { t->link_as("/dev/null", "n", ROOT); }, "n",
     0},
    {"a new file in the shared directory", [](SharedDir *) {}, "shared/new", 0},
    {"our own file there", [](SharedDir *t) { t->put_as("shared/o", "ours", ROOT); }, "shared/o", 0},
    {"our own symlink there to our file",
     [](SharedDir *t) {
         t->put_as("victim", "precious", ROOT);
         t->link_as("../victim", "shared/l", ROOT);
     },
     "shared/l", 0},
    {"another user's symlink there to our file",
     [](SharedDir *t) {
         t->put_as("victim", "precious", ROOT);
         t->link_as("../victim", "shared/l", nobody_uid());
     },
     "shared/l", EACCES},
    {"another user's symlink there to a missing file",
     [](SharedDir *t) { t->link_as("../made", "shared/l", nobody_uid()); }, "shared/l", EACCES},
    {"another user's regular file there",
     [](SharedDir *t) { t->put_as("shared/p", "planted", nobody_uid()); }, "shared/p", EACCES},
    {"the directory owner's symlink and file",
     [](SharedDir *t) {
         static_cast<OutputFiles *>(t)->shared_owned_by(nobody_uid(), 01777);
         t->put_as("shared/p", "theirs", nobody_uid());
         t->link_as("p", "shared/l", nobody_uid());
     },
     "shared/l", 0},
    {"a third user's file in a sticky directory only its group may write",
     [](SharedDir *t) {
         static_cast<OutputFiles *>(t)->shared_owned_by(nobody_uid(), 01770);
         t->put_as("shared/p", "planted", OTHER_UID);
     },
     "shared/p", EACCES},
    {"another user's symlink where the directory is not sticky",
     [](SharedDir *t) {
         static_cast<OutputFiles *>(t)->shared_owned_by(ROOT, 0777);
         t->put_as("victim", "precious", ROOT);
         t->link_as("../victim", "shared/l", nobody_uid());
     },
     "shared/l", 0},
};

// Each case in both modes, in a child so that an open that blocks is seen
// (it is killed) rather than hanging the tests. A refused name leaves
// every file as it was and makes none.
TEST_F(OutputFiles, RefusesWhatIsNoFileOfOurs)
{
    for (const OutputCase &c : output_cases) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (append ? ", append" : ""));
            TearDown();
            SetUp();
            c.setup(this);
            std::string name = c.name[0] == '/' ? c.name : path(c.name);
            std::vector<std::string> before = names_in(dir), shared_before = names_in(shared);
            int got = in_child(geteuid(), [&] {
                FILE *f = plat_open_output(name.c_str(), append);
                if (!f)
                    return errno;
                return fclose(f) == 0 ? 0 : 255;
            });
            EXPECT_EQ(got, c.err) << (got > 0 ? strerror(got) : "");
            if (c.err != 0) {
                EXPECT_EQ(names_in(dir), before);
                EXPECT_EQ(names_in(shared), shared_before);
            }
            if (access(path("victim").c_str(), F_OK) == 0) {
                EXPECT_EQ(get("victim"), "precious");
            }
        }
    }
}

// An output file opened for appending goes on appending once it is open
// (the flags of the open, less O_NONBLOCK, stay).
TEST_F(OutputFiles, AppendStaysAppend)
{
    put("a", "one\n");
    FILE *f = plat_open_output(path("a").c_str(), true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    fputs("two\n", f);
    EXPECT_EQ(plat_sync_close(f), 0);
    EXPECT_EQ(get("a"), "one\ntwo\n");
}

// An article cut short is taken back out of an output file, whether its
// bytes are still buffered or written, appending or not, and writing goes
// on where the file now ends; the null device is left alone.
TEST_F(OutputFiles, CutBack)
{
    for (bool append : {false, true}) {
        for (bool flushed : {false, true}) {
            SCOPED_TRACE(std::string(append ? "append" : "write") + (flushed ? ", flushed" : ""));
            put("a", "kept\n");
            FILE *f = plat_open_output(path("a").c_str(), append);
            ASSERT_NE(f, nullptr);
            if (!append)
                fseek(f, 0, SEEK_END);
            fputs("whole\ncut sh", f);
            if (flushed)
                fflush(f);
            EXPECT_EQ(plat_cut_back(f, 6), 0);
            fputs("next\n", f);
            EXPECT_EQ(plat_sync_close(f), 0);
            EXPECT_EQ(get("a"), "kept\nwhole\nnext\n");
        }
    }
    FILE *null_dev = plat_open_output("/dev/null", false);
    ASSERT_NE(null_dev, nullptr);
    fputs("anything", null_dev);
    EXPECT_EQ(plat_cut_back(null_dev, 3), 0);
    fclose(null_dev);
}

// A group's output may be left unmade until it has something to hold only
// where nothing at all is at the name and a file could be made there; any
// other name goes to plat_open_output, which says why it fails.
TEST_F(OutputFiles, AbsentOnlyWhereAFileCouldBeMade)
{
    put("file", "x");
    ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("closed").c_str(), 0755), 0);
    const struct {
        const char *name;
        uid_t uid;
        bool absent;
    } cases[] = {
        {"new", geteuid(), true},
        {"shared/new", nobody_uid(), true},
        {"file", geteuid(), false},
        {"dangling", geteuid(), false},
        {"shared", geteuid(), false},
        {"new/", geteuid(), false},
        {"no-such-dir/new", geteuid(), false},
        {"file/new", geteuid(), false},
        {"closed/new", nobody_uid(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = path(c.name);
        EXPECT_EQ(in_child(c.uid, [&] { return plat_output_absent(name.c_str()) ? 1 : 0; }), c.absent ? 1 : 0);
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"closed", "dangling", "file", "shared"}));
}

// Output files on one file system share the slot of its deferred sync, one
// on another file system gets its own; the sync of what was noted leaves no
// error.
TEST_F(OutputFiles, DeferredSyncsShareASlotPerFileSystem)
{
    FILE *a = plat_open_output(path("a").c_str(), false);
    FILE *b = plat_open_output(path("b").c_str(), false);
    ASSERT_TRUE(a && b);
    int slot_a = plat_defer_sync(a), slot_b = plat_defer_sync(b);
    EXPECT_GE(slot_a, 0);
    EXPECT_EQ(slot_a, slot_b);
    // Another file system where there is one (a tmpfs).
    struct stat here, shm;
    if (stat("/dev/shm", &shm) == 0 && stat(dir.c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
        FILE *elsewhere = plat_open_output("/dev/shm/plat_test_deferred", false);
        ASSERT_NE(elsewhere, nullptr);
        int slot_else = plat_defer_sync(elsewhere);
        EXPECT_GE(slot_else, 0);
        EXPECT_NE(slot_a, slot_else);
        EXPECT_EQ(fclose(elsewhere), 0);
        unlink("/dev/shm/plat_test_deferred");
    }
    fputs("article", a);
    EXPECT_EQ(fclose(a), 0);
    EXPECT_EQ(fclose(b), 0);
    EXPECT_EQ(plat_sync_deferred(), 0);
    EXPECT_EQ(plat_deferred_error(slot_a), 0);
    EXPECT_EQ(get("a"), "article");
}

// The minute between checkpoints, and its test hook.
TEST(Checkpoints, MinuteAndItsHook)
{
    const struct {
        const char *hook;  // null: unset
        long long ms;
    } cases[] = {{nullptr, 60000}, {"250", 250}, {"0", 0}, {"", 60000}, {"12x", 60000}, {"-5", 60000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hook ? c.hook : "unset");
        if (c.hook)
            setenv("GATHRIX_TEST_MINUTE_MS", c.hook, 1);
        else
            unsetenv("GATHRIX_TEST_MINUTE_MS");
        EXPECT_EQ(plat_checkpoint_ms(), c.ms);
    }
    unsetenv("GATHRIX_TEST_MINUTE_MS");
}

}  // namespace

namespace {

// What another user may have left at the name of the new file, in a
// sticky directory where the user running cannot delete it.
struct PlantedNew {
    const char *what;
    std::function<void(SharedDir *, const std::string &)> plant;
};

const PlantedNew planted_new[] = {
    {"a file", [](SharedDir *t, const std::string &n) { t->put_as(n, "planted", OTHER_UID); }},
    {"a symlink to a file of the user's",
     [](SharedDir *t, const std::string &n) { t->link_as("../victim", n, OTHER_UID); }},
    {"a directory",
     [](SharedDir *t, const std::string &n) {
         ASSERT_EQ(mkdir(t->path(n).c_str(), 0755), 0);
         ASSERT_EQ(chown(t->path(n).c_str(), OTHER_UID, OTHER_UID), 0);
     }},
};

// Replaces the file cfg with "new" in a child as nobody, committing or
// giving up: 0, or the errno of the failure.
int replace_as_nobody(const std::string &cfg, bool commit)
{
    return in_child(nobody_uid(), [&] {
        FILE *f = plat_replace_open(cfg.c_str());
        if (!f)
            return errno;
        fputs("new", f);
        if (!commit) {
            plat_replace_abort(f);
            return 0;
        }
        return plat_replace_commit(f) == 0 ? 0 : errno;
    });
}

// The replacement still happens, under a name of its own, with the file's
// permission bits, and the planted name and what it points to stay as
// they were; nothing else is left behind.
TEST_F(SharedDir, PlantedNewFileDoesNotBlockTheReplacement)
{
    for (const PlantedNew &c : planted_new) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        put_as("victim", "precious", nobody_uid(), 0600);
        put_as("shared/a.cfg", "old", nobody_uid(), 0640);
        c.plant(this, "shared/a.cfg.gathrix-new");
        std::vector<std::string> before = names_in(shared);
        std::string cfg = path("shared/a.cfg");
        int got = replace_as_nobody(cfg, true);
        EXPECT_EQ(got, 0) << (got > 0 ? strerror(got) : "");
        EXPECT_EQ(get("shared/a.cfg"), "new");
        struct stat st;
        ASSERT_EQ(stat(cfg.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, nobody_uid());
        EXPECT_EQ(names_in(shared), before);
        EXPECT_EQ(get("victim"), "precious");
        ASSERT_EQ(lstat(path("shared/a.cfg.gathrix-new").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, OTHER_UID);
    }
}

// The new files under a name of their own that killed runs left are
// deleted by the next replacement: only regular files with one link, of
// the user's own (here nobody's), named exactly so; anything else stays.
TEST_F(SharedDir, LeftoversOfKilledRunsAreDeleted)
{
    const struct {
        const char *name;
        std::function<void(SharedDir *, const std::string &)> make;
        bool deleted;
    } cases[] = {
        {"a.cfg.gathrix-new.Ab3xZ9", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid(), 0640); },
         true},
        {"a.cfg.gathrix-new.000000", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid(), 0600); },
         true},
        {"a.cfg.gathrix-new.Ab3xZ", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid()); },
         false},
        {"a.cfg.gathrix-new.Ab3xZ99", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid()); },
         false},
        {"a.cfg.gathrix-new.Ab-xZ9", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid()); },
         false},
        {"b.cfg.gathrix-new.Ab3xZ9", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid()); },
         false},
        {"xa.cfg.gathrix-new.Ab3xZ9", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", nobody_uid()); },
         false},
        {"a.cfg.gathrix-new.Other1", [](SharedDir *t, const std::string &n) { t->put_as(n, "x", OTHER_UID); },
         false},
        {"a.cfg.gathrix-new.Link01",
         [](SharedDir *t, const std::string &n) { t->link_as("../victim", n, nobody_uid()); }, false},
        {"a.cfg.gathrix-new.Hard01",
         [](SharedDir *t, const std::string &n) {
             ASSERT_EQ(link(t->path("shared/own").c_str(), t->path(n).c_str()), 0);
         },
         false},
        {"a.cfg.gathrix-new.Dir001",
         [](SharedDir *t, const std::string &n) {
             ASSERT_EQ(mkdir(t->path(n).c_str(), 0700), 0);
             ASSERT_EQ(chown(t->path(n).c_str(), nobody_uid(), nobody_gid()), 0);
         },
         false},
    };
    put_as("victim", "precious", nobody_uid(), 0600);
    put_as("shared/own", "kept", nobody_uid(), 0600);
    put_as("shared/a.cfg", "old", nobody_uid(), 0640);
    for (const auto &c : cases)
        c.make(this, std::string("shared/") + c.name);
    EXPECT_EQ(replace_as_nobody(path("shared/a.cfg"), true), 0);
    EXPECT_EQ(get("shared/a.cfg"), "new");
    for (const auto &c : cases) {
        struct stat st;
        EXPECT_EQ(lstat(path(std::string("shared/") + c.name).c_str(), &st) != 0, c.deleted) << c.name;
    }
    EXPECT_EQ(get("victim"), "precious");
    EXPECT_EQ(get("shared/own"), "kept");
}

// An abort deletes the new file under its own name, not the planted one.
TEST_F(SharedDir, AbortWithAPlantedNameLeavesNothing)
{
    put_as("shared/a.cfg", "old", nobody_uid(), 0640);
    put_as("shared/a.cfg.gathrix-new", "planted", OTHER_UID);
    std::vector<std::string> before = names_in(shared);
    std::string cfg = path("shared/a.cfg");
    EXPECT_EQ(replace_as_nobody(cfg, false), 0);
    EXPECT_EQ(names_in(shared), before);
    EXPECT_EQ(get("shared/a.cfg"), "old");
    EXPECT_EQ(get("shared/a.cfg.gathrix-new"), "planted");
}

}  // namespace

namespace {

// The lock of a file that others may read, taken on a lock file of the
// user's own. lock_in runs lock_here in a child as uid: the result of
// plat_lock_file, or errno + 100 when it fails.
class LockFiles : public SharedDir {
public:
    std::string home;
    void SetUp() override
    {
        SharedDir::SetUp();
        home = path("home");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        plat_set_lock_home(home.c_str());
    }
    void TearDown() override
    {
        plat_set_lock_home(nullptr);
        SharedDir::TearDown();
    }
    int lock_in(uid_t uid, const std::string &name, const std::string &fallback = "")
    {
        return in_child(uid, [&] { return lock_here(name, fallback); });
    }
    int lock_here(const std::string &name, const std::string &fallback = "")
    {
        FILE *f = plat_fopen(name.c_str(), "r");
        if (!f)
            return 100 + errno;
        int r = plat_lock_file(f, name.c_str(), fallback.empty() ? nullptr : fallback.c_str());
        int e = errno;
        fclose(f);
        return r < 0 ? 100 + e : r;
    }
};

// One run holds the lock until it ends; a second run, under the file's
// name or a symlink's, finds it in use; a reader's lock on the file itself
// no longer matters.
TEST_F(LockFiles, SecondRunFindsItInUse)
{
    put("a.cfg", "x");
    ASSERT_EQ(symlink("a.cfg", path("link.cfg").c_str()), 0);
    int reader = open(path("a.cfg").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lock_here(path("a.cfg")), PLAT_LOCKED);
    close(reader);
    EXPECT_EQ(lock_in(geteuid(), path("a.cfg")), PLAT_IN_USE);
    EXPECT_EQ(lock_in(geteuid(), path("link.cfg")), PLAT_IN_USE);
    EXPECT_EQ(lock_here(path("a.cfg")), PLAT_IN_USE) << "a second lock in the same process";
    struct stat st;
    ASSERT_EQ(lstat(path("a.cfg.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(access(path("link.cfg.lock").c_str(), F_OK), 0);
    plat_files_reset();
    EXPECT_EQ(lock_in(geteuid(), path("a.cfg")), PLAT_LOCKED);
}

// A lock file no one else may open, so no one else can take its lock:
// beside a file in a directory only its owner may write, and in the lock
// directory of the user's home for a file in a directory others may write.
TEST_F(LockFiles, OthersCannotOpenTheLockFile)
{
    put_as("a.cfg", "x", ROOT, 0644);
    put_as("shared/b.cfg", "x", ROOT, 0644);
    const struct {
        const char *cfg;
        std::string lock;
    } cases[] = {
        {"a.cfg", path("a.cfg.lock")},
        {"shared/b.cfg", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cfg);
        EXPECT_EQ(lock_here(path(c.cfg)), PLAT_LOCKED);
        std::string lock = plat_lock_file_name();
        if (!c.lock.empty())
            EXPECT_EQ(lock, c.lock);
        else
            EXPECT_EQ(lock.rfind(path("home/.gathrix-locks/b.cfg."), 0), 0u) << lock;
        struct stat st;
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(in_child(nobody_uid(), [&] { return open(lock.c_str(), O_RDONLY) < 0 ? errno : 0; }),
                  EACCES);
    }
    EXPECT_EQ(names_in(shared), std::vector<std::string>{"b.cfg"});
    struct stat d;
    ASSERT_EQ(stat(path("home/.gathrix-locks").c_str(), &d), 0);
    EXPECT_EQ(d.st_mode & 07777, 0700u);
}

// What another user plants in a directory others may write is never looked
// at: the lock goes to the fallback's directory when only its owner may
// write that, else to the user's lock directory, and runs still exclude
// each other. Nothing planted is followed, changed or made.
TEST_F(LockFiles, PlantedLockFileInASharedDirectoryIsNeverUsed)
{
    const struct {
        const char *what;
        std::function<void(LockFiles *)> plant;
    } plants[] = {
        {"nothing", [](LockFiles *) {}},
        {"another user's symlink to a missing file",
         [](LockFiles *t) { t->link_as("../made", "shared/a.cfg.lock", nobody_uid()); }},
        {"another user's file", [](LockFiles *t) { t->put_as("shared/a.cfg.lock", "", nobody_uid(), 0600); }},
        {"a hard link to the user's file",
         [](LockFiles *t) {
             ASSERT_EQ(link(t->path("shared/victim").c_str(), t->path("shared/a.cfg.lock").c_str()), 0);
         }},
        {"a FIFO", [](LockFiles *t) { ASSERT_EQ(mkfifo(t->path("shared/a.cfg.lock").c_str(), 0666), 0); }},
    };
    const struct {
        const char *where;
        std::string fallback;  // below the test's directory; "" none
        std::string lock_dir;
    } places[] = {
        {"a private fallback", "temp\\GATHRIX.TMP", "temp"},
        {"a shared fallback", "shared\\GATHRIX.TMP", "home/.gathrix-locks"},
        {"no fallback", "", "home/.gathrix-locks"},
    };
    for (const auto &c : plants)
        for (const auto &p : places) {
            SCOPED_TRACE(std::string(c.what) + ", " + p.where);
            TearDown();
            SetUp();
            ASSERT_EQ(mkdir(path("temp").c_str(), 0755), 0);
            put_as("shared/a.cfg", "x", ROOT, 0644);
            put_as("shared/victim", "precious", ROOT, 0644);
            c.plant(this);
            std::vector<std::string> before = names_in(shared);
            std::string fallback = p.fallback.empty() ? "" : dir + "\\" + p.fallback;
            EXPECT_EQ(lock_here(path("shared/a.cfg"), fallback), PLAT_LOCKED);
            EXPECT_EQ(std::string(plat_lock_file_name()).rfind(path(p.lock_dir) + "/", 0), 0u)
                << plat_lock_file_name();
            EXPECT_EQ(lock_in(geteuid(), path("shared/a.cfg"), fallback), PLAT_IN_USE);
            EXPECT_EQ(names_in(shared), before);
            struct stat st;
            ASSERT_EQ(stat(path("shared/victim").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(get("shared/victim"), "precious");
            EXPECT_NE(access(path("made").c_str(), F_OK), 0);
        }
}

// A user with no home to keep lock files in locks as before: beside the
// file, or in the fallback's directory where that refuses a new file.
TEST_F(LockFiles, WithoutAHomeTheLockStaysBesideTheFile)
{
    std::string nohome = path("nohome");
    plat_set_lock_home(nohome.c_str());
    put_as("shared/a.cfg", "x", ROOT, 0644);
    EXPECT_EQ(lock_here(path("shared/a.cfg"), dir + "\\shared\\GATHRIX.TMP"), PLAT_LOCKED);
    EXPECT_EQ(plat_lock_file_name(), path("shared/a.cfg.lock"));
    EXPECT_EQ(lock_in(geteuid(), path("shared/a.cfg")), PLAT_IN_USE);
}

// Beside a file in a directory only its owner may write, a lock file that
// is not fit to hold the lock is refused, at once, and left as it is: a
// symlink is not followed, a second link's file keeps its mode, a file
// others may open is not closed to them.
TEST_F(LockFiles, UnfitLockFileIsRefusedAndLeftAsItIs)
{
    const struct {
        const char *what;
        std::function<void(LockFiles *)> plant;
        int err;
        mode_t mode;  // the lock path's mode afterwards; 0 not checked
    } cases[] = {
        {"a symlink to a file of the user's",
         [](LockFiles *t) { t->link_as("victim", "a.cfg.lock", ROOT); }, ELOOP, 0},
        {"a second link of a file of the user's",
         [](LockFiles *t) { ASSERT_EQ(link(t->path("victim").c_str(), t->path("a.cfg.lock").c_str()), 0); },
         EMLINK, 0644},
        {"another user's file", [](LockFiles *t) { t->put_as("a.cfg.lock", "", nobody_uid(), 0600); }, EACCES,
         0600},
        {"the user's file that others may open", [](LockFiles *t) { t->put_as("a.cfg.lock", "", ROOT, 0644); },
         EACCES, 0644},
        {"a FIFO", [](LockFiles *t) { ASSERT_EQ(mkfifo(t->path("a.cfg.lock").c_str(), 0600), 0); }, EINVAL, 0},
        {"a directory", [](LockFiles *t) { ASSERT_EQ(mkdir(t->path("a.cfg.lock").c_str(), 0700), 0); }, EISDIR,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        put_as("a.cfg", "x", ROOT, 0644);
        put_as("victim", "precious", ROOT, 0644);
        c.plant(this);
        std::vector<std::string> before = names_in(dir);
        EXPECT_EQ(lock_here(path("a.cfg"), dir + "\\GATHRIX.TMP"), 100 + c.err);
        EXPECT_EQ(plat_lock_file_name(), path("a.cfg.lock"));
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(get("victim"), "precious");
        struct stat st;
        ASSERT_EQ(stat(path("victim").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        if (c.mode) {
            ASSERT_EQ(lstat(path("a.cfg.lock").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
    }
}

// Root's run on another user's file leaves nothing in that user's way:
// the lock file (and lock directory) it makes is the file owner's, whose
// runs then take the lock, as root's still do.
TEST_F(LockFiles, RootLeavesTheLockToTheFilesOwner)
{
    ASSERT_EQ(mkdir(path("own").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("own").c_str(), nobody_uid(), nobody_gid()), 0);
    put_as("own/a.cfg", "x", nobody_uid(), 0644);
    put_as("shared/b.cfg", "x", nobody_uid(), 0644);
    for (const char *cfg : {"own/a.cfg", "shared/b.cfg"}) {
        SCOPED_TRACE(cfg);
        EXPECT_EQ(lock_here(path(cfg)), PLAT_LOCKED);
        std::string lock = plat_lock_file_name();
        struct stat st;
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody_uid());
        EXPECT_EQ(lock_in(nobody_uid(), path(cfg)), PLAT_IN_USE);
        plat_files_reset();
        EXPECT_EQ(lock_in(nobody_uid(), path(cfg)), PLAT_LOCKED);
        EXPECT_EQ(lock_here(path(cfg)), PLAT_LOCKED);
        plat_files_reset();
    }
    struct stat d;
    ASSERT_EQ(stat(path("home/.gathrix-locks").c_str(), &d), 0);
    EXPECT_EQ(d.st_uid, nobody_uid());
}

// A user who may read the file but not make files in its directory has
// the lock file in the fallback's directory, named after the file; runs
// there still exclude each other. Without a fallback the lock fails.
TEST_F(LockFiles, FallbackWhereTheDirectoryRefusesNewFiles)
{
    ASSERT_EQ(mkdir(path("cfgdir").c_str(), 0755), 0);
    put_as("cfgdir/a.cfg", "x", ROOT, 0644);
    ASSERT_EQ(mkdir(path("temp").c_str(), 0700), 0);
    ASSERT_EQ(chown(path("temp").c_str(), nobody_uid(), nobody_gid()), 0);
    std::string cfg = path("cfgdir/a.cfg"), fallback = dir + "\\temp\\GATHRIX.TMP";

    // Nowhere else to go: a home with no lock directory to be made.
    ASSERT_EQ(chown(home.c_str(), ROOT, ROOT), 0);
    EXPECT_EQ(lock_in(nobody_uid(), cfg), 100 + EACCES);
    EXPECT_EQ(in_child(nobody_uid(),
                       [&] {
                           int first = lock_here(cfg, fallback);
                           int second = lock_here(cfg, fallback);
                           return first == PLAT_LOCKED && second == PLAT_IN_USE ? 0 : 1;
                       }),
              0);
    EXPECT_EQ(names_in(path("cfgdir")), std::vector<std::string>{"a.cfg"});
    std::vector<std::string> made = names_in(path("temp"));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].size(), std::strlen("a.cfg.") + 16 + std::strlen(".lock")) << made[0];
    EXPECT_EQ(made[0].rfind("a.cfg.", 0), 0u) << made[0];
    struct stat st;
    ASSERT_EQ(lstat(path("temp/" + made[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_uid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Another file of the same name elsewhere has a lock of its own.
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    put_as("other/a.cfg", "x", ROOT, 0644);
    EXPECT_EQ(lock_in(nobody_uid(), path("other/a.cfg"), fallback), PLAT_LOCKED);
    EXPECT_EQ(names_in(path("temp")).size(), 2u);
}

// A file replaced by another run between its open and the lock is in use,
// as with plat_lock.
TEST_F(LockFiles, NameThatMovedOnIsInUse)
{
    EXPECT_EQ(lock_moved_on([](FILE *f, const char *name) { return plat_lock_file(f, name, nullptr); }),
              PLAT_IN_USE);
    EXPECT_EQ(lock_here(path("a.cfg")), PLAT_LOCKED);
}

}  // namespace

namespace {

// The temporary file is read back through the stream that wrote it: a
// file put in its place by name between the write and the read is not
// what is read, and a later open by name would have read it.
TEST_F(TempDir, PrivateFileReadBackThroughItsOwnStream)
{
    std::string name = path("GATHRIX.TMP");
    FILE *f = plat_open_private(name.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fputs("g.one one.txt 7\r\n", f), 1);
    ASSERT_EQ(plat_sync(f), 0);
    EXPECT_EQ(get("GATHRIX.TMP"), "g.one one.txt 7\r\n") << "written out by the sync";
    put("swap", "g.one /etc/passwd 0\r\n");
    ASSERT_EQ(rename(path("swap").c_str(), name.c_str()), 0);
    rewind(f);
    char buf[64] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 17u);
    EXPECT_STREQ(buf, "g.one one.txt 7\r\n");
    EXPECT_FALSE(ferror(f));
    EXPECT_EQ(fclose(f), 0);
}

// Every mode keeps the refusals of a file of this run's own; a mode that
// is none of the three is refused.
TEST_F(TempDir, PrivateFileModes)
{
    put("victim", "precious");
    ASSERT_EQ(symlink("victim", path("link").c_str()), 0);
    for (const char *mode : {"wb", "rb", "w+b"}) {
        errno = 0;
        EXPECT_EQ(plat_open_private(path("link").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, ELOOP) << mode;
    }
    for (const char *mode : {"w", "ab", "r+b", "wb+"}) {
        errno = 0;
        EXPECT_EQ(plat_open_private(path("victim").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    EXPECT_EQ(get("victim"), "precious");
}

}  // namespace
