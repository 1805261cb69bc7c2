// The tunnel library's records and its log-level mapping both ways.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/logger.h"
#include "tunnel/tunnel.h"

namespace {

TEST(TunnelRecords, Defaults)
{
    TcpEndpoint *tcp = create_tcp_endpoint(nullptr, nullptr, 0, 500000);
    ASSERT_NE(tcp, nullptr);
    EXPECT_STREQ(tcp->name, "tcp_ep");
    EXPECT_STREQ(tcp->host, "localhost");

    WsEndpoint *plain = create_ws_endpoint(nullptr, 80, 20, 1, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain->host, "localhost");
    EXPECT_STREQ(plain->path, "/");
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->gusid, nullptr);

    WsEndpoint *secure = create_ws_endpoint("gw", 443, 20, 0, "/ws", "", nullptr, "g", "u");
    ASSERT_NE(secure, nullptr);
    EXPECT_TRUE(secure->tls) << "an empty certificate-file name turns TLS on";
    EXPECT_STREQ(secure->gusid, "g");

    EXPECT_EQ(create_wst_endpoint(nullptr, plain, nullptr, 0), nullptr);
    WstEndpoint *endpoint = create_wst_endpoint(tcp, plain, nullptr, 23);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->log_callback, &clog_lws_wrapper);
    destroy_wst_endpoint(endpoint);
    destroy_tcp_endpoint(tcp);
    destroy_ws_endpoint(plain);
    destroy_ws_endpoint(secure);
}

TEST(TunnelRecords, LoggerMaskToLibraryLevels)
{
    struct Case {
        unsigned mask;
        int levels;
    };
    // error 1, warning 2, notice 4, info 8, debug 16; the library's info level
    // (a line per frame) comes with the debug switch only
    for (const Case &c : {Case{23, 1 | 2 | 4}, Case{3095, 1 | 2 | 4 | 8 | 16},
                          Case{0x817, 1 | 2 | 4}, Case{2048, 4}, Case{1024, 8 | 16},
                          Case{1 | 8, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(lws_mask_from_log_mask(c.mask), c.levels);
    }
}

TEST(TunnelRecords, LibraryLinesComeBackAtLoggerLevels)
{
    char pattern[] = "/tmp/qlmr-records-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/records.log";
    LogParams params;
    get_default_log_params(&params);
    params.path = path.c_str();
    params.level_mask = LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
    ASSERT_EQ(init_logger(&params), 0);
    clog_lws_wrapper(1, "line-1\n");
    clog_lws_wrapper(2, "line-2\n");
    clog_lws_wrapper(4, "line-4\n");
    clog_lws_wrapper(8, "line-8\n");
    clog_lws_wrapper(16, "line-16\n");
    clog_lws_wrapper(1024, "line-1024\n");
    deinit_logger();

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    for (const char *expected : {"[ERROR] [libwebsockets]: line-1\n",
                                 "[WARNING] [libwebsockets]: line-2\n",
                                 "[INFO] [libwebsockets]: line-4\n", "[INFO] [libwebsockets]: line-8\n",
                                 "[DEBUG] [libwebsockets]: line-16\n",
                                 "[DEBUG] [libwebsockets]: line-1024\n"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

} // namespace
