// The configuration file and the temporary file that rewrites it.
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "groups_list.h"
#include "numbers.h"
#include "roles.h"

namespace {

// One configuration line: 1023 characters and the NUL.
constexpr int CFG_LINE_BUF = 1024;
// One block of the configuration copy.
constexpr int COPY_BLOCK = 1024;
constexpr const char *TMP_NAME = "\\GATHRIX.TMP";

// The line get_next_cfg_line last read and its length (it may hold NUL
// bytes), and whether it was malformed.
char cfg_line[CFG_LINE_BUF];
std::size_t cfg_len = 0;
bool cfg_bogus = false;

// The group lines read ahead, oldest at ahead_first, and what ended the
// reading ahead (CFG_GROUP while nothing has).
CfgLine ahead[CFG_AHEAD];
int32_t ahead_first = 0;
int32_t ahead_count = 0;
CfgRead ahead_stop = CFG_GROUP;
// What ended the file's group lines (CFG_GROUP while nothing has): the
// added groups come then.
CfgRead file_stop = CFG_GROUP;

// The default temporary path, when option t gave none, and the directory
// it was made from.
char tmp_file_name_buff[NAME_BUF];
const char *env_temp = "";
// One block of the configuration copy.
char buffer[COPY_BLOCK];

// True when a scanned field of at most 259 characters in text ended at
// white space or at the end of the line, not because the field was longer.
bool field_ended(const char *text, int end)
{
    return end > 0 && (text[end] == '\0' || isspace(static_cast<unsigned char>(text[end])));
}

// Writes n bytes of text-mode input to a binary file, each LF as CR LF.
CfgResult put_text(FILE *out, const char *text, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        if (text[i] == '\n' && putc('\r', out) == EOF)
            return CFG_FAILED;
        if (putc(text[i], out) == EOF)
            return CFG_FAILED;
    }
    return CFG_OK;
}

}  // namespace

void config_reset(void)
{
    cfg_len = 0;
    cfg_bogus = false;
    ahead_first = 0;
    ahead_count = 0;
    ahead_stop = CFG_GROUP;
    file_stop = CFG_GROUP;
}

namespace {

// get_next_cfg_line without its report and its note of a malformed line,
// reading the line into text (CFG_LINE_BUF bytes), its length into *len.
CfgRead read_line_into(FILE *fp, CfgLine *line, char *text, std::size_t *len)
{
    // fgets's reading, but keeping the count: the line may hold NUL bytes
    // and must be carried on whole if it is malformed.
    std::size_t n = 0;
    int c = EOF;
    while (n < CFG_LINE_BUF - 1 && (c = getc(fp)) != EOF) {
        text[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    text[n] = '\0';
    *len = n;
    if (n == 0 || ferror(fp))
        return CFG_END;
    // A line longer than the buffer is read as one line all the same: its
    // tail must never pass for a line of its own.
    bool cut = c != '\n' && n == CFG_LINE_BUF - 1 && (c = getc(fp)) != EOF && ungetc(c, fp) != EOF;

    int name_end = -1;
    int file_end = -1;
    int number_end = -1;
    long number = 0;
    int got = sscanf(text, "%259s%n %259s%n %ld%n", line->name, &name_end, line->file, &file_end, &number,
                     &number_end);
    // In a cut line the number must end inside the buffer, or its digits
    // could go on past it.
    if (got == 3 && field_ended(text, name_end) && field_ended(text, file_end) &&
        (!cut || number_end < static_cast<int>(n))) {
        line->last_read = clamp32(number);
        // The rest of a long line is a note, skipped as a shorter one is.
        while (cut && (c = getc(fp)) != EOF && c != '\n')
            ;
        return CFG_GROUP;
    }
    return CFG_BOGUS;
}

// read_line_into the run's line buffer.
CfgRead read_cfg_line(FILE *fp, CfgLine *line)
{
    return read_line_into(fp, line, cfg_line, &cfg_len);
}

// The line count_cfg_groups reads into.
CfgLine counted;

// The next line in the run's order: the file's group lines, the groups
// added from the server's list, then what ended the file's group lines.
// cfg_line keeps the malformed line for its report and carry_rest.
CfgRead read_run_line(FILE *fp, CfgLine *line)
{
    if (file_stop == CFG_GROUP) {
        CfgRead got = read_cfg_line(fp, line);
        if (got == CFG_GROUP)
            return got;
        file_stop = got;
    }
    return next_added_line(line) ? CFG_GROUP : file_stop;
}

}  // namespace

CfgRead get_next_cfg_line(FILE *fp, CfgLine *line)
{
    CfgRead got;
    if (ahead_count > 0) {
        *line = ahead[ahead_first];
        ahead_first = (ahead_first + 1) % CFG_AHEAD;
        ahead_count--;
        return CFG_GROUP;
    }
    if (ahead_stop != CFG_GROUP)
        got = ahead_stop;
    else
        got = read_run_line(fp, line);
    if (got == CFG_BOGUS) {
        // A malformed line is carried with what follows it, its tail included.
        printf("Bogus line in configuration file: %s\r\n", cfg_line);
        cfg_bogus = true;
    }
    return got;
}

CfgRead peek_cfg_line(FILE *fp, int32_t k, const CfgLine **line)
{
    while (ahead_count < k && ahead_stop == CFG_GROUP && ahead_count < CFG_AHEAD) {
        CfgRead got = read_run_line(fp, &ahead[(ahead_first + ahead_count) % CFG_AHEAD]);
        if (got == CFG_GROUP)
            ahead_count++;
        else
            ahead_stop = got;
    }
    if (k > ahead_count)
        return ahead_stop == CFG_GROUP ? CFG_END : ahead_stop;
    *line = &ahead[(ahead_first + k - 1) % CFG_AHEAD];
    return CFG_GROUP;
}

int32_t count_cfg_groups(const char *name)
{
    FILE *fp = plat_fopen(name, "r");
    if (!fp)
        return 0;
    int32_t n = 0;
    while (read_cfg_line(fp, &counted) == CFG_GROUP)
        n++;
    fclose(fp);
    config_reset();
    return n;
}

bool each_cfg_group(const char *name, void (*seen)(const char *group))
{
    FILE *fp = plat_fopen(name, "r");
    if (!fp)
        return false;
    CfgRead got;
    while ((got = read_cfg_line(fp, &counted)) != CFG_END)
        if (got == CFG_GROUP)
            seen(counted.name);
    fclose(fp);
    config_reset();
    return true;
}

bool cfg_bogus_seen(void)
{
    return cfg_bogus;
}

CfgResult put_group_line(FILE *tmp_file, const CfgLine &line)
{
    int n = fprintf(tmp_file, "%s %s %ld\r\n", line.name, line.file, static_cast<long>(line.last_read));
    return n < 0 ? CFG_FAILED : CFG_OK;
}

CfgResult carry_rest(FILE *cfg_file, FILE *tmp_file)
{
    if (put_text(tmp_file, cfg_line, cfg_len) != CFG_OK)
        return CFG_FAILED;
    std::size_t n;
    while ((n = fread(cfg_line, 1, sizeof cfg_line, cfg_file)) > 0)
        if (put_text(tmp_file, cfg_line, n) != CFG_OK)
            return CFG_FAILED;
    return CFG_OK;
}

bool default_tmp_name(const char **name)
{
    if (*name)
        return true;
    env_temp = getenv("TEMP");
    if (!env_temp)
        env_temp = getenv("TMP");
    if (!env_temp)
        env_temp = "";
    if (strlen(env_temp) + strlen(TMP_NAME) >= NAME_BUF)
        return false;
    snprintf(tmp_file_name_buff, sizeof tmp_file_name_buff, "%s%s", env_temp, TMP_NAME);
    *name = tmp_file_name_buff;
    return true;
}

void report_tmp_name(void)
{
    printf("Cannot open temporary file %s%s: %s\r\n", env_temp, TMP_NAME, strerror(ENAMETOOLONG));
}

FILE *open_tmp_file(const char *name, const char **why)
{
    // Read back through the same stream at the end: a file put in its
    // place by name meanwhile is never what is copied.
    FILE *f = plat_open_private(name, "w+b");
    if (!f) {
        *why = strerror(errno);
        return nullptr;
    }
    *why = claim_file(f, name, false, ROLE_TMP);
    if (!*why && plat_empty(f) != 0)
        *why = strerror(errno);
    if (*why) {
        fclose(f);
        return nullptr;
    }
    return f;
}

CfgResult copy_file(FILE *from, const char *to_name)
{
    FILE *to = plat_replace_open(to_name);
    if (!to) {
        printf("Cannot open dstination file %s: %s\r\n", to_name, strerror(errno));
        return CFG_FAILED;
    }
    CfgResult result = CFG_OK;
    std::size_t bytes_read;
    do {
        bytes_read = fread(buffer, 1, COPY_BLOCK, from);
        if (bytes_read != 0 && fwrite(buffer, 1, bytes_read, to) < bytes_read) {
            printf("Error writing to file %s: %s\r\n", to_name, strerror(errno));
            result = CFG_FAILED;
            break;
        }
    } while (bytes_read == COPY_BLOCK);
    if (ferror(from))
        result = CFG_FAILED;
    if (result != CFG_OK) {
        plat_replace_abort(to);
        return result;
    }
    // The data reaches the disk at the commit: a full disk shows here.
    if (plat_replace_commit(to) != 0) {
        printf("Error writing to file %s: %s\r\n", to_name, strerror(errno));
        result = CFG_FAILED;
    }
    return result;
}

namespace {

// The line a checkpoint reads past, apart from the run's.
char unreached_text[CFG_LINE_BUF];

// Copies what from holds from where it stands to its end into to. false
// when a read or a write failed.
bool copy_rest(FILE *from, FILE *to, bool as_text)
{
    std::size_t n;
    while ((n = fread(buffer, 1, COPY_BLOCK, from)) > 0)
        if (as_text ? put_text(to, buffer, n) != CFG_OK : fwrite(buffer, 1, n, to) != n)
            return false;
    return !ferror(from);
}

// Writes to to what the configuration file holds after its first done
// group lines (all of them when it has fewer): the lines the run has not
// reached, and whatever follows the group lines, as carry_rest would.
bool carry_unreached(FILE *to, const char *cfg_name, int32_t done)
{
    FILE *cur = plat_fopen(cfg_name, "r");
    if (!cur)
        return false;
    CfgLine skipped;
    std::size_t len = 0;
    CfgRead got = CFG_GROUP;
    for (int32_t n = 0; n < done && got == CFG_GROUP;)
        if ((got = read_line_into(cur, &skipped, unreached_text, &len)) == CFG_GROUP)
            n++;
    bool ok = got == CFG_END ? !ferror(cur)
                             : (got != CFG_BOGUS || put_text(to, unreached_text, len) == CFG_OK) &&
                                   copy_rest(cur, to, true);
    fclose(cur);
    return ok;
}

}  // namespace

CfgResult write_checkpoint(FILE *tmp_file, const char *cfg_name, int32_t done)
{
    FILE *to = plat_replace_open_beside(cfg_name);
    if (!to)
        return CFG_FAILED;
    plat_file_id id;
    bool ok = fflush(tmp_file) == 0 && fseek(tmp_file, 0, SEEK_SET) == 0 && copy_rest(tmp_file, to, false);
    // The temporary file goes on being written at its end.
    ok = fseek(tmp_file, 0, SEEK_END) == 0 && ok && carry_unreached(to, cfg_name, done) && plat_file_id_of(to, &id) == 0;
    if (!ok) {
        plat_replace_abort(to);
        return CFG_FAILED;
    }
    // The new file is the configuration file from its rename on.
    note_config_copy(id);
    return plat_replace_commit(to) == 0 ? CFG_OK : CFG_FAILED;
}
