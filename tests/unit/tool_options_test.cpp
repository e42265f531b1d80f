#include <gtest/gtest.h>

#include "options.h"
#include "outputsink.h"

namespace {

using namespace camfetch_tool;

bool Parse(std::vector<std::string> args, Options& o, std::string* error = nullptr) {
    std::string e;
    bool ok = ParseArgs(args, o, e);
    if (error)
        *error = e;
    return ok;
}

TEST(ToolUrl, SplitsCredentialsHostPortAndPath) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"rtsp://cam.local/stream1", "rtsp", "", "", "cam.local", 0, "/stream1"},
        {"rtsp://admin:p%40ss:w@10.0.0.5:8554/a/b?c=1", "rtsp", "admin", "p@ss:w", "10.0.0.5", 8554,
         "/a/b?c=1"},
        {"HTTP://u@[::1]:8080/mjpg", "http", "u", "", "::1", 8080, "/mjpg"},
        {"mobile://7/front", "mobile", "", "", "7", 0, "/front"},
        {"http://host", "http", "", "", "host", 0, ""},
    };
    for (const Case& c : cases) {
        Url url;
        std::string error;
        ASSERT_TRUE(ParseUrl(c.text, url, error)) << c.text << ": " << error;
        EXPECT_EQ(url.scheme, c.scheme) << c.text;
        EXPECT_EQ(url.user, c.user) << c.text;
        EXPECT_EQ(url.password, c.password) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
    }
    for (const char* bad : {"ftp://x/y", "nothing", "rtsp:///path", "rtsp://h:0/",
                            "rtsp://h:99999/", "rtsp://h:12ab/"}) {
        Url url;
        std::string error;
        EXPECT_FALSE(ParseUrl(bad, url, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(ToolUrl, RedactionNeverShowsThePassword) {
    Url url;
    std::string error;
    ASSERT_TRUE(ParseUrl("rtsp://admin:hunter2@cam:554/live", url, error));
    EXPECT_EQ(RedactedUrl(url), "rtsp://admin:***@cam:554/live");
}

TEST(ToolArgs, FetchOptionsMapToFetchParameters) {
    Options o;
    ASSERT_TRUE(
        Parse({"fetch", "rtsp://u:pw@cam/live", "--transport", "tcp", "--keepalive",
               "get_parameter", "--no-audio", "--meta", "--frames", "25", "-o", "out", "--start",
               "2024-05-01T12:00:00.250Z", "--timeout", "7", "--no-socket-batch"},
              o));
    EXPECT_EQ(o.command, Command::kFetch);
    EXPECT_EQ(o.kind, Kind::kRtsp);
    FETCH_PARAM p = MakeFetchParam(o);
    EXPECT_EQ(p.iProtocol, 2);
    EXPECT_EQ(p.iKeepAlive, 2);
    EXPECT_FALSE(p.bHasAudio);
    EXPECT_TRUE(p.bMetaOnly);
    EXPECT_EQ(p.iPort, 554);
    EXPECT_EQ(p.iTimeout, 7);
    EXPECT_EQ(p.uFlags, FETCH_FLAG_NO_SOCKET_BATCH);
    EXPECT_EQ(p.strUser, "u");
    EXPECT_EQ(p.strPassword, "pw");
    EXPECT_EQ(p.llAbsStartTime, 1714564800250000LL);
    EXPECT_EQ(o.frames, 25);
    EXPECT_EQ(o.outputDir, "out");
}

TEST(ToolArgs, KindDefaultsAndModes) {
    Options o;
    ASSERT_TRUE(Parse({"probe", "http://cam/video.mjpg"}, o));
    EXPECT_EQ(o.kind, Kind::kMultipart);
    EXPECT_EQ(MakeFetchParam(o).iStreamMode, 1);
    EXPECT_EQ(FetcherType(o.kind), 3);
    ASSERT_TRUE(Parse({"fetch", "http://cam/live.mp4", "--kind", "mp4"}, o));
    EXPECT_EQ(MakeFetchParam(o).iStreamMode, 3);
    EXPECT_EQ(FetcherType(o.kind), 2);
    ASSERT_TRUE(Parse({"fetch", "http://cam/x", "--kind", "mp4", "--mode", "2"}, o));
    EXPECT_EQ(MakeFetchParam(o).iStreamMode, 2);
    ASSERT_TRUE(Parse({"fetch", "mobile://12/back"}, o));
    EXPECT_EQ(o.kind, Kind::kMobile);
    EXPECT_EQ(MakeFetchParam(o).iMobileOpt, 12);
    EXPECT_EQ(MakeFetchParam(o).strPath, "back");
    ASSERT_TRUE(Parse({"demo"}, o));
    EXPECT_EQ(o.command, Command::kDemo);
    ASSERT_TRUE(Parse({"--version"}, o));
    EXPECT_EQ(o.command, Command::kVersion);
}

TEST(ToolArgs, BadArgumentsAreRefusedWithAReason) {
    const std::vector<std::vector<std::string>> bad = {
        {"grab", "rtsp://x/"},
        {"fetch"},
        {"fetch", "rtsp://x/", "--transport", "quic"},
        {"fetch", "rtsp://x/", "--kind", "ftp"},
        {"fetch", "rtsp://x/", "--kind", "mp4"},
        {"fetch", "http://x/", "--kind", "rtsp"},
        {"fetch", "rtsp://x/", "--frames"},
        {"fetch", "rtsp://x/", "--duration", "-3"},
        {"fetch", "rtsp://x/", "--start", "yesterday"},
        {"fetch", "rtsp://x/", "--bogus"},
        {"fetch", "rtsp://x/", "rtsp://y/"},
        {"--version", "rtsp://x/"},
    };
    for (const auto& args : bad) {
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(args, o, &error)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(error.empty());
    }
}

TEST(ToolOutput, CodecNamesAndAdtsHeaders) {
    EXPECT_EQ(CodecName(kCodecH264), "h264");
    EXPECT_EQ(CodecName(kCodecMjpg), "MJPG");
    EXPECT_EQ(CodecName(FourCC("u8  ")), "u8");
    EXPECT_EQ(CodecName(0), "");

    ESFormat aac;
    aac.i_codec = kCodecMp4a;
    aac.audio.i_rate = 48000;
    aac.audio.i_channels = 2;
    const uint8_t asc[] = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
    aac.SetExtra(asc, 2);
    unsigned char h[7];
    ASSERT_TRUE(BuildAdtsHeader(aac, 100, h));
    const unsigned char expected[7] = {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC};
    EXPECT_EQ(0, memcmp(h, expected, 7));
    aac.audio.i_rate = 12345;
    EXPECT_FALSE(BuildAdtsHeader(aac, 100, h)) << "no ADTS index for that rate";
}

}  // namespace
