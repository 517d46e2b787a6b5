// Group patterns, matched byte by byte ("?" takes a whole UTF-8 character).
#include "wildmat.h"

#include <cstring>

namespace {

bool continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The end of the class that begins at p ("["), just after its "]", or null
// when it is not closed before end.
const char *class_end(const char *p, const char *end)
{
    p++;
    if (p < end && *p == '^')
        p++;
    // A "]" first belongs to the class.
    if (p < end && *p == ']')
        p++;
    while (p < end && *p != ']')
        p++;
    return p < end ? p + 1 : nullptr;
}

// The end of the pattern that begins at p: the comma after it (outside any
// class) or the end of the wildmat. Null when a class is not closed or a
// "\" ends it.
const char *pattern_end(const char *p, const char *end)
{
    while (p < end && *p != ',') {
        if (*p == '\\') {
            if (p + 1 >= end)
                return nullptr;
            p += 2;
        } else if (*p == '[') {
            p = class_end(p, end);
            if (!p)
                return nullptr;
        } else {
            p++;
        }
    }
    return p;
}

// Whether byte c is in the class from p ("[") to its end cend.
bool in_class(const char *p, const char *cend, unsigned char c)
{
    p++;
    bool negated = *p == '^';
    if (negated)
        p++;
    const char *last = cend - 1;  // the closing "]"
    bool found = false;
    for (const char *q = p; q < last; q++) {
        unsigned char lo = static_cast<unsigned char>(*q);
        unsigned char hi = lo;
        if (q + 2 < last && q[1] == '-') {
            hi = static_cast<unsigned char>(q[2]);
            q += 2;
        }
        if (c >= lo && c <= hi)
            found = true;
    }
    return found != negated;
}

// Whether the item at *p (no "*") matches the start of *s; moves both past
// what was matched.
bool item_matches(const char **p, const char *end, const char **s)
{
    const char *q = *p;
    const char *t = *s;
    if (*t == '\0')
        return false;
    if (*q == '?') {
        t++;
        while (continuation(*t))
            t++;
        *p = q + 1;
    } else if (*q == '[') {
        const char *cend = class_end(q, end);
        if (!in_class(q, cend, static_cast<unsigned char>(*t)))
            return false;
        t++;
        *p = cend;
    } else {
        if (*q == '\\')
            q++;
        if (*q != *t)
            return false;
        t++;
        *p = q + 1;
    }
    *s = t;
    return true;
}

// Whether the pattern from p to end matches all of name. A failed item
// after a "*" lets the "*" take one more byte; no more is ever undone, so
// the time is at most the product of the two lengths.
bool pattern_matches(const char *p, const char *end, const char *name)
{
    const char *star = nullptr;
    const char *star_name = nullptr;
    while (*name) {
        if (p < end && *p == '*') {
            star = ++p;
            star_name = name;
            continue;
        }
        if (p < end && item_matches(&p, end, &name))
            continue;
        if (!star)
            return false;
        p = star;
        name = ++star_name;
    }
    while (p < end && *p == '*')
        p++;
    return p == end;
}

}  // namespace

bool wildmat_valid(const char *wildmat)
{
    std::size_t n = strlen(wildmat);
    if (n == 0 || n > MAX_WILDMAT)
        return false;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(wildmat[i]);
        if (c <= ' ' || c == 0x7F)
            return false;
    }
    const char *end = wildmat + n;
    for (const char *p = wildmat;; p++) {
        if (*p == '!')
            p++;
        const char *e = pattern_end(p, end);
        if (!e || e == p)
            return false;
        if (e == end)
            return true;
        p = e;
    }
}

bool wildmat_match(const char *wildmat, const char *name)
{
    const char *end = wildmat + strlen(wildmat);
    bool chosen = false;
    for (const char *p = wildmat; p < end; p++) {
        bool exclude = *p == '!';
        if (exclude)
            p++;
        const char *e = pattern_end(p, end);
        if (!e)
            return false;
        if (pattern_matches(p, e, name))
            chosen = !exclude;
        p = e;
    }
    return chosen;
}
