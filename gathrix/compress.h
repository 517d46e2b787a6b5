// A compressed link: with option z, CAPABILITIES and COMPRESS DEFLATE right
// after the greeting, and on the server's yes the compression layer on the
// connection.
#ifndef GATHRIX_COMPRESS_H
#define GATHRIX_COMPRESS_H

// Forgets the compression exchange of the run before.
void compress_reset(void);

// Asks the server to compress the link, once, with nothing
// in flight: CAPABILITIES; when it lists AUTHINFO, the run's one login
// when the netrc has credentials for the server (no login can follow
// compression) and, after a login, CAPABILITIES again; when the list
// has COMPRESS DEFLATE, COMPRESS DEFLATE alone, and on 206 both
// directions are deflated from the byte after that reply's line. Prints
// one line either way: that the link is compressed, or why it is not (the
// run then goes on uncompressed). A link lost meanwhile is reported by the
// link and shows again at the first group.
void compress_link(void);

#endif
