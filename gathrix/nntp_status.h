// The reply statuses the client acts on, each named once.
#ifndef GATHRIX_NNTP_STATUS_H
#define GATHRIX_NNTP_STATUS_H

#include <cstdint>

constexpr int32_t CAPABILITY_LIST = 101;      // CAPABILITIES: the list follows
constexpr int32_t COMPRESSION_ACTIVE = 206;   // COMPRESS: deflated from the next byte
constexpr int32_t GROUP_SELECTED = 211;       // GROUP, and LISTGROUP with its list
constexpr int32_t LIST_FOLLOWS = 215;         // LIST ACTIVE: the list follows
constexpr int32_t AUTH_ACCEPTED = 281;        // AUTHINFO: logged in
constexpr int32_t AUTH_CONTINUE = 381;        // AUTHINFO USER: the password next
constexpr int32_t FIRST_FAILURE = 400;        // every status from here on refuses
constexpr int32_t SERVICE_ENDED = 400;        // the server ends the session
constexpr int32_t ACCESS_REFUSED = 403;       // an internal fault: no access now
constexpr int32_t NO_NEXT_ARTICLE = 421;      // NEXT at the group's end: silent
constexpr int32_t NO_SUCH_NUMBER = 423;       // no article of that number
constexpr int32_t AUTH_REQUIRED = 480;        // a login first
constexpr int32_t ENCRYPTION_REQUIRED = 483;  // a login only over TLS
constexpr int32_t SYNTAX_ERROR = 501;         // the command's argument refused

#endif
