// What the server link's tests against the scripted socket library share,
// on top of test_support.h.
#ifndef TESTS_NNTP_SCRIPTED_SUPPORT_H
#define TESTS_NNTP_SCRIPTED_SUPPORT_H

#include "fake_tcpip.h"
#include "test_support.h"

namespace nntp_test {

// As isolated, for a case against the scripted socket library: then
// checks that the case's receive script fitted the link's receives: none
// met a used-up script, none asked for less than a scripted step held.
inline void isolated_scripted(const std::function<void()> &body)
{
    isolated([&] {
        body();
        EXPECT_EQ(fake_tcpip::state.unscripted_receives, 0) << "recv called with nothing scripted";
        EXPECT_EQ(fake_tcpip::state.cut_receives, 0)
            << "a scripted step held more than recv asked for";
    });
}

}  // namespace nntp_test

#endif
