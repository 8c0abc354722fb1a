// The ATM and bank stand-ins, alone and through the router.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/harness.h"

namespace {

bool ready(Proc* p, const char* role)
{
    const std::string line = std::string("peer: ") + role + " listening on 127.0.0.1 port ";
    return proc_wait_for(p, [&](const std::string&, const std::string& err) {
        return err.find(line) != std::string::npos;
    });
}

TEST(Peer, RoundTripThroughTheRouter)
{
    Proc* router = proc_start({ROUTER_PATH}, Out::pty);
    ASSERT_TRUE(proc_wait_out(router, "data in router  has length 1000\n"));
    Proc* bank = proc_start({PEER_PATH, "bank", "--echo", "ok ", "--wait", "5000"}, Out::pipe);
    ASSERT_TRUE(ready(bank, "bank"));
    Proc* atm =
        proc_start({PEER_PATH, "atm", "--wait", "3000"}, Out::pipe, "deposit 100\nback\\slash");
    const std::string atm_expect = "atm received 14 bytes from port 32000: \"ok deposit 100\"\n"
                                   "atm received 13 bytes from port 32000: \"ok back\\\\slash\"\n";
    EXPECT_TRUE(proc_wait_out(atm, atm_expect)) << proc_out(atm) << proc_err(atm);
    EXPECT_EQ(proc_wait_exit(atm), 0);
    EXPECT_EQ(proc_out(atm), atm_expect);
    EXPECT_EQ(proc_out(bank), "bank received 11 bytes from port 32000: \"deposit 100\"\n"
                              "bank received 10 bytes from port 32000: \"back\\\\slash\"\n");
    EXPECT_EQ(proc_err(router), "");
    proc_free(atm);
    proc_free(bank);
    proc_free(router);
}

TEST(Peer, EscapesWhatATerminalShouldNotSee)
{
    Proc* bank = proc_start({PEER_PATH, "bank", "--wait", "5000"}, Out::pipe);
    ASSERT_TRUE(ready(bank, "bank"));
    const int sender = udp_bind("127.0.0.1", 40001);
    udp_send(sender, std::string("a\0\x1b[2J\"\xff\n\t", 10), 32001);
    EXPECT_TRUE(proc_wait_out(bank, "\n"));
    EXPECT_EQ(proc_out(bank),
              "bank received 10 bytes from port 40001: \"a\\x00\\x1b[2J\\\"\\xff\\n\\t\"\n");
    close(sender);
    proc_free(bank);
}

TEST(Peer, PortTakenAndUsageErrors)
{
    const int holder = udp_bind("127.0.0.1", 32002);
    Proc* atm = proc_start({PEER_PATH, "atm"}, Out::pipe, "hello\n");
    EXPECT_EQ(proc_wait_exit(atm), 1);
    EXPECT_EQ(proc_err(atm),
              "peer: atm could not bind UDP 127.0.0.1 port 32002: Address already in use\n");
    proc_free(atm);
    close(holder);

    for (const auto& args :
         std::vector<std::vector<std::string>>{{PEER_PATH},
                                               {PEER_PATH, "teller"},
                                               {PEER_PATH, "atm", "--wait", "soon"},
                                               {PEER_PATH, "bank", "--echo"}}) {
        Proc* p = proc_start(args, Out::pipe);
        EXPECT_EQ(proc_wait_exit(p), 2) << args.size();
        EXPECT_NE(proc_err(p).find("usage: peer atm|bank"), std::string::npos);
        proc_free(p);
    }
}

}  // namespace
