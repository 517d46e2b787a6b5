// The server's groups that match the run's wildmat, added to the run.
#include "groups_list.h"

#include <cstdio>
#include <cstring>

#include "login.h"
#include "nntp.h"
#include "nntp_status.h"
#include "wildmat.h"

namespace {

// Slots of the table that finds a kept name: a power of two, at least
// twice MAX_ADDED_GROUPS.
constexpr int32_t NAME_SLOTS = 2048;
constexpr int16_t NO_NAME = -1;
static_assert(NAME_SLOTS >= 2 * MAX_ADDED_GROUPS && (NAME_SLOTS & (NAME_SLOTS - 1)) == 0,
              "the slots must stay half empty");
// The run's wildmat, its configuration file and its output format.
const char *group_pattern = "";
const char *cfg_file_name = "";
OutputFormat output_format = FORMAT_TEXT;

// The ending of an added group's output name in the run's format: a
// Maildir is a directory named as the group.
const char *format_ending(void)
{
    switch (output_format) {
    case FORMAT_MBOX:
        return ".mbox";
    case FORMAT_MAILDIR:
        return "";
    case FORMAT_TEXT:
        break;
    }
    return ".txt";
}

// The groups kept, in the server's order, and the next one to hand out.
char added[MAX_ADDED_GROUPS][NAME_BUF];
int32_t added_count = 0;
int32_t handed_out = 0;
// Where each kept name is, by the hash of the name.
int16_t name_slot[NAME_SLOTS];
// More new groups matched than fit.
bool overflow = false;
// The command sent and the list's lines.
char command[MAX_LINE];
char line[MAX_LINE];

uint32_t name_hash(const char *name)
{
    uint32_t h = 2166136261u;
    for (const char *p = name; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h;
}

// The slot that holds name, or the empty one where it would go.
int32_t slot_of(const char *name)
{
    int32_t i = static_cast<int32_t>(name_hash(name) & (NAME_SLOTS - 1));
    while (name_slot[i] != NO_NAME && strcmp(added[name_slot[i]], name) != 0)
        i = (i + 1) & (NAME_SLOTS - 1);
    return i;
}

// Builds the slots again for the names kept.
void index_names(void)
{
    for (int16_t &s : name_slot)
        s = NO_NAME;
    for (int32_t k = 0; k < added_count; k++)
        name_slot[slot_of(added[k])] = static_cast<int16_t>(k);
}

// A name some configuration line holds is not added: it is struck out.
void strike(const char *group)
{
    int32_t i = slot_of(group);
    if (name_slot[i] != NO_NAME)
        added[name_slot[i]][0] = '\0';
}

// Leaves out of the names kept those the configuration file names,
// keeping the server's order. false when the file cannot be read: then
// nothing may be added.
bool strike_configured(void)
{
    if (!each_cfg_group(cfg_file_name, strike)) {
        added_count = 0;
        index_names();
        return false;
    }
    int32_t kept = 0;
    for (int32_t k = 0; k < added_count; k++)
        if (added[k][0] != '\0' && kept++ != k)
            memcpy(added[kept - 1], added[k], NAME_BUF);
    added_count = kept;
    index_names();
    return true;
}

// Whether a name from the server may become a configuration line and a
// file name in the working directory.
bool plain_group_name(const char *name)
{
    if (name[0] == '\0' || name[0] == '.' || strstr(name, ".."))
        return false;
    for (const char *p = name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    char file[NAME_BUF];
    return added_file_name(name, file);
}

// Takes one line of the list (cut: the line goes on past the buffer): the
// group it names is kept when it matches, is plain and is new.
void take_listed(char *text, bool cut)
{
    // A line that begins with "." comes with one more.
    char *name = text[0] == '.' ? text + 1 : text;
    std::size_t n = strcspn(name, " \t");
    bool whole = name[n] != '\0' || !cut;
    name[n] = '\0';
    if (!wildmat_match(group_pattern, name))
        return;
    if (!whole || !plain_group_name(name)) {
        printf("Refused group name from server: %s\r\n", printable(name));
        return;
    }
    int32_t i = slot_of(name);
    if (name_slot[i] != NO_NAME)
        return;
    if (added_count == MAX_ADDED_GROUPS) {
        if (!strike_configured() || added_count == MAX_ADDED_GROUPS) {
            overflow = true;
            return;
        }
        i = slot_of(name);
    }
    // plain_group_name has made sure it fits with its ending.
    memcpy(added[added_count], name, strlen(name) + 1);
    name_slot[i] = static_cast<int16_t>(added_count++);
}

// Reads the list up to its "." line. false when the link failed.
bool read_list(void)
{
    bool at_line_start = true;
    for (;;) {
        int32_t more;
        if (get_next_text(line, &more))
            return false;
        bool starts = at_line_start;
        at_line_start = !more;
        if (!starts)
            continue;  // the rest of a line too long for a group's name
        if (!more && strcmp(line, ".") == 0)
            return true;
        take_listed(line, more != 0);
    }
}

// Sends LIST ACTIVE, with the wildmat unless the server refused it; true
// when the list follows.
bool ask_list(void)
{
    snprintf(command, sizeof command, "LIST ACTIVE %s", group_pattern);
    SendResult sent = send_command(command, line);
    // A server that takes no argument lists every group: they are matched here.
    if (sent == SENT_REPLY && reply_status(line) == SYNTAX_ERROR)
        sent = send_command("LIST ACTIVE", line);
    if (sent != SENT_REPLY)
        return false;
    if (reply_status(line) != LIST_FOLLOWS) {
        printf("Error: %s\r\n", printable(line));
        return false;
    }
    return true;
}

}  // namespace

void groups_list_reset(void)
{
    group_pattern = "";
    cfg_file_name = "";
    output_format = FORMAT_TEXT;
    added_count = 0;
    handed_out = 0;
    overflow = false;
    index_names();
}

void add_listed_groups(const char *pattern, const char *cfg_name, OutputFormat format)
{
    group_pattern = pattern;
    cfg_file_name = cfg_name;
    output_format = format;
    if (!ask_list())
        return;
    if (!read_list()) {
        added_count = 0;
        index_names();
        return;
    }
    // A configuration that cannot be read again adds nothing.
    strike_configured();
    printf("Groups added: %ld\r\n", static_cast<long>(added_count));
    if (overflow)
        printf("More new groups match than one run adds (%ld): the rest are added by the next run.\r\n",
               static_cast<long>(MAX_ADDED_GROUPS));
}

int32_t groups_added(void)
{
    return added_count;
}

bool next_added_line(CfgLine *cfg_line)
{
    if (handed_out >= added_count)
        return false;
    const char *name = added[handed_out++];
    snprintf(cfg_line->name, sizeof cfg_line->name, "%s", name);
    added_file_name(name, cfg_line->file);
    cfg_line->last_read = 0;
    return true;
}

bool added_file_name(const char *group, char *file)
{
    return snprintf(file, NAME_BUF, "%s%s", group, format_ending()) < NAME_BUF;
}
