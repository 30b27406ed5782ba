// The gateway behind each web server it ships a configuration for, end to
// end with curl: lighttpd running it as a CGI program and as a FastCGI
// responder (both compared request by request), then one table of web
// servers: lighttpd's FastCGI, nginx (with and without kept connections),
// Apache httpd with mod_proxy_fcgi (the gateway on a Unix socket) and with
// mod_cgid, Caddy, h2o and HAProxy (with and without kept connections),
// each with the field inspector and with the mail store, its pages compared
// with the CGI run's, and the gateway's status paths through each FastCGI
// one (Prometheus scraping them through nginx). Every web server runs as
// the test's own process on a free loopback port with a configuration made
// from deploy/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "ipc_harness.h"
#include "mail_client.h"
#include "web_servers.h"

using namespace e2e;
using ipctest::Listing;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kAgent = "velmox-deploy/1.0 <probe> & \"friends\"";

CurlRequest Get(const std::string& url) { return CurlGet(url, {"-A", kAgent}); }

CurlRequest Post(const std::string& url, const std::string& body) { return CurlPost(url, body, {"-A", kAgent}); }

// ----------------------------------------------- lighttpd, CGI and FastCGI

// A request of the end-to-end suite: the path after /velmox.cgi and, for a
// POST, the body.
struct Request {
    std::string path;
    bool post;
    std::string body;
};

// Every request that tests/e2e_test.cpp sends, with the server task there.
std::vector<Request> EndToEndRequests() {
    std::vector<Request> list;
    const char* commands[] = {"/Save/Local/notes?2a&89abcdef012345670011223344556677",
                              "/Compose/Mail+Hub/drafts/new?1f&0123456789abcdef0011223344556677",
                              "/Search/LOCAL/mail", "/ImageMap/Local/maps/world?120,45",
                              "/RunAgent/Main/agents/report?Hello+World"};
    const char* names[] = {"Save", "Compose", "Search", "ImageMap", "RunAgent"};
    for (int i = 0; i < 5; ++i) {
        list.push_back({commands[i], false, ""});
        list.push_back({commands[i], true, std::string("note=") + names[i] + "&x=1"});
    }
    for (const char* body : {"SREQUEST=Options&SEARCH=cats&OLDSEARCHREQUEST=dogs",
                             "SREQUEST=Quick+Search&SEARCH=cats&MAX=20&SEARCHOPTION=2",
                             "SREQUEST=Quick+Search&SEARCH=cats&MAX=20&SEARCHOPTION=2&WORDVARIENT=1",
                             "SREQUEST=Quick+Search&SEARCH=cats&SEARCHOPTION=2",
                             "SREQUEST=Search&SEARCH=cats&MAX=20&SEARCHOPTION=2&WORDVARIENT=1&OLDSEARCHREQUEST=birds",
                             "SREQUEST=search&SEARCH=cats&MAX=5&SEARCHOPTION=3", "SEARCHRESULTSPAGE=2&SEARCH=cats&MAX=9",
                             "OLDSEARCHREQUEST=fish", "SEARCH=&MAX=7&SEARCHOPTION=32",
                             "SREQUEST=Options&SEARCH=caf%C3%A9+%26+%3Cb%3E+%22q%22"})
        list.push_back({"/Search/Archive/db/view?1f&ignored", true, body});
    list.push_back({"/Search/Archive/db/view?1f&ignored", false, ""});
    std::string wide = "Body=";
    for (int i = 0; i < 6000; ++i) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", 1 + i % 255);
        wide += (i % 7 == 0) ? std::string("+") : std::string(escape);
    }
    for (const std::string& body : {std::string("a=1&b=2+3"), std::string("Body=line1%0D%0Aline2"),
                                    std::string("x=%00y&z=%3D%26"), std::string("a=x\ry"), std::string("a=&b=2"),
                                    std::string("Subject=Caf%C3%A9&To=a%40b.example"), wide})
        list.push_back({"/Save/Local/notes?2a&89abcdef012345670011223344556677", true, body});
    list.push_back({"/Save/Local/notes", true, "To=ann&Body=line1%0D%0Aline2+%3C%3E"});
    list.push_back({"/Save/Local/notes?2a", false, ""});
    for (const char* command : {"Compose", "Save"})
        for (const char* query : {"?1f&0123456789abcdef0011223344556677", "?1f", "?1f&xyz", "?1f&012345670123456701234567",
                                  "", "?0x10&00000001000000020000000300000004"})
            list.push_back({std::string("/") + command + "/Local/drafts" + query, false, ""});
    list.push_back({"/Compose/Local?1f&0123456789abcdef0011223344556677", false, ""});
    for (const char* query : {"?120,45", "?-5,7", "?120", "", "?", "?0,239"}) {
        list.push_back({std::string("/ImageMap/Local/maps/world") + query, false, ""});
        list.push_back({std::string("/ImageMap/Local/maps/world") + query, true, "x=1"});
    }
    for (const std::string& query : {std::string("?Hello+World"), std::string("?a%20b&c=d,e"), std::string(""),
                                     "?" + std::string(300, 'q')})
        list.push_back({"/RunAgent/Local/agents/report" + query, false, ""});
    for (const char* path : {"/Frobnicate/Local/x", "", "/", "//Local/x", "/Sav/Local/x"}) {
        list.push_back({path, false, ""});
        list.push_back({path, true, "a=1"});
    }
    for (int i = 0; i < 40; ++i) {
        std::string tag = "tag-" + std::to_string(i) + "-" + std::string(size_t(i % 5) * 13, 'x');
        if (i % 2)
            list.push_back({"/RunAgent/Local/agents/r" + std::to_string(i) + "?" + tag, false, ""});
        else
            list.push_back({"/Save/Local/notes/n" + std::to_string(i), true,
                            "tag=" + tag + "&Body=" + std::string(size_t(i) * 97, 'b')});
    }
    return list;
}

// What a client sees of a response, less the date, with the web server's
// document root (which each run has its own of) as DOCROOT.
std::string Seen(const Response& r, const std::string& docroot) {
    std::string headers;
    size_t at = 0;
    while (at < r.headers.size()) {
        size_t end = r.headers.find('\n', at);
        if (end == std::string::npos) end = r.headers.size();
        std::string line = r.headers.substr(at, end - at);
        if (line.compare(0, 15, "Content-Length:") == 0) {
            // The served-by line, cut below, names a pid, so the length may
            // differ between runs: what must hold is that it is the body's.
            bool right = std::strtoul(line.c_str() + 15, nullptr, 10) == r.body.size();
            headers += right ? "Content-Length: that of the body\n" : line + " (not that of the body)\n";
        } else if (line.compare(0, 5, "Date:") != 0) {
            headers += line + "\n";
        }
        at = end + 1;
    }
    std::string body = WithoutServedBy(r.body);
    for (size_t at = body.find(docroot); at != std::string::npos; at = body.find(docroot, at))
        body.replace(at, docroot.size(), "DOCROOT");
    return "exit " + std::to_string(r.exitCode) + "\n" + headers + body;
}

std::vector<std::string> Fetch(const WebServer& web, const std::vector<Request>& requests) {
    std::vector<std::string> seen;
    const size_t kBatch = 16;
    for (size_t at = 0; at < requests.size(); at += kBatch) {
        std::vector<CurlRequest> batch;
        for (size_t i = at; i < requests.size() && i < at + kBatch; ++i) {
            std::string url = web.Url("/velmox.cgi" + requests[i].path);
            batch.push_back(requests[i].post ? Post(url, requests[i].body) : Get(url));
        }
        for (const Response& r : CurlAll(batch)) seen.push_back(Seen(r, web.docroot()));
    }
    return seen;
}

TEST(LighttpdModes, EveryEndToEndRequestGetsTheSameBytesAsCgiAndAsFastCgi) {
    ASSERT_EQ("", ClaimPipeName());
    ServerTask server;
    ASSERT_TRUE(server.Start(4)) << server.error();
    int port = FreeLoopbackPort();
    const std::vector<Request> all = EndToEndRequests();
    const std::vector<Request> traced = {{"/Search/Local/mail?7", true, "SREQUEST=Options&SEARCH=trace+me"},
                                         {"/Frobnicate/Local/x", false, ""}};
    std::vector<Request> withoutServer;
    for (const Request& r : all)
        if (r.path.find("/Frobnicate") == 0 || r.path.find("?Hello") != std::string::npos ||
            r.path.find("/Save/Local/notes?2a&") == 0)
            withoutServer.push_back(r);
    std::vector<std::string> seen[2], seenTraced[2], seenWithout[2];
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode ? "FastCGI" : "CGI");
        if (!server.running()) {
            ASSERT_TRUE(server.Start(4)) << server.error();
        }
        for (int phase = 0; phase < 2; ++phase) {
            WebServer web;
            if (mode) web.UseConfig("lighttpd-fastcgi.conf");
            web.UsePort(port);
            ASSERT_TRUE(web.Start(phase ? "debug = 1\n" : "debug = 0\n")) << web.error();
            if (phase == 0) {
                seen[mode] = Fetch(web, all);
            } else {
                seenTraced[mode] = Fetch(web, traced);
                ASSERT_EQ(0, server.Stop()) << server.Stderr();
                seenWithout[mode] = Fetch(web, withoutServer);
            }
            EXPECT_NE(-1, web.Stop());
            EXPECT_EQ("", web.RuntimeReports()) << web.ErrorLog();
        }
    }
    ASSERT_EQ(all.size(), seen[0].size());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE((all[i].post ? "POST " : "GET ") + all[i].path.substr(0, 80));
        EXPECT_EQ(seen[0][i], seen[1][i]);
        // A path that names no command is refused (400).
        bool refused = false;
        for (const char* path : {"/Frobnicate/Local/x", "", "/", "//Local/x", "/Sav/Local/x"}) refused |= all[i].path == path;
        EXPECT_THAT(seen[0][i], HasSubstr(refused ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 200 OK"))
            << seen[0][i].substr(0, 300);
    }
    for (size_t i = 0; i < traced.size(); ++i) EXPECT_EQ(seenTraced[0][i], seenTraced[1][i]);
    EXPECT_THAT(seenTraced[1][0], HasSubstr("Calling Pipe...done.<br>\n"));
    for (size_t i = 0; i < withoutServer.size(); ++i) {
        EXPECT_EQ(seenWithout[0][i], seenWithout[1][i]);
        if (withoutServer[i].path.find("/Frobnicate") != 0) {
            EXPECT_THAT(seenWithout[1][i], HasSubstr(kit::kCommunicationHeading)) << seenWithout[1][i];
            // Traced (debug = 1): the trace's header went first, the status stays.
            EXPECT_THAT(seenWithout[1][i], HasSubstr("HTTP/1.1 200 OK")) << seenWithout[1][i];
        }
    }
    std::vector<std::string> left = PipeObjectsLeft();
    EXPECT_TRUE(left.empty()) << Listing(left);
}

// ------------------------------------------------------------ each server

// One row of the table of web servers: what serves /velmox.cgi and how it
// is started.
struct Front {
    std::string name;
    // Starts the web server, and the gateway beside it when the web server
    // does not start it itself; null, with the reason, when one did not come
    // up.
    std::function<std::shared_ptr<HttpServer>(FastCgiGateway& gateway, std::string* reason)> start;
    bool kept;                // keeps its connections to the gateway (FCGI_KEEP_CONN)
    std::string failureLine;  // what a failed request leaves in the web server's log ("": not checked)
    bool status = true;       // routes the gateway's status paths (from 127.0.0.1 only)
    bool prometheus = false;  // Prometheus scrapes the metrics path through it
};

Front WithoutStatusPaths(Front front) {
    front.status = false;
    return front;
}

Front ScrapedByPrometheus(Front front) {
    front.prometheus = true;
    return front;
}

void PrintTo(const Front& front, std::ostream* os) { *os << front.name; }

template <class Server>
std::shared_ptr<HttpServer> Started(const std::shared_ptr<Server>& web, bool ok, std::string* reason) {
    if (ok) return web;
    *reason = web->error();
    return nullptr;
}

// A row of a web server that starts itself, or runs the gateway itself.
template <class Server>
Front Alone(const std::string& name, std::function<bool(Server&)> start, const std::string& failureLine = "") {
    return {name,
            [start](FastCgiGateway&, std::string* reason) {
                auto web = std::make_shared<Server>();
                return Started(web, start(*web), reason);
            },
            false, failureLine};
}

// A row of a web server in front of the gateway the test starts beside it,
// with `workers` workers, on a Unix socket of its own or on a TCP port.
template <class Server>
Front InFront(const std::string& name, int workers, bool tcp, bool kept,
              std::function<bool(Server&, const std::string& address)> start) {
    return {name,
            [=](FastCgiGateway& gateway, std::string* reason) -> std::shared_ptr<HttpServer> {
                std::string address = tcp ? "127.0.0.1:" + std::to_string(FreeLoopbackPort()) : "";
                if (!gateway.Start(workers, "debug = 0\n", address, StatusPathOptions())) {
                    *reason = gateway.error();
                    return nullptr;
                }
                auto web = std::make_shared<Server>();
                return Started(web, start(*web, gateway.address()), reason);
            },
            kept, ""};
}

// Every configuration of deploy/ but lighttpd's CGI one, the reference the
// mail pages are compared with. The servers that keep connections get the
// gateway with -w 4, as their configurations say.
std::vector<Front> Fronts() {
    using Address = const std::string&;
    return {
        Alone<WebServer>("LighttpdFastCgi",
                         [](WebServer& w) {
                             w.UseConfig("lighttpd-fastcgi.conf");
                             return w.Start();
                         },
                         "GET /RunAgent/Local/a: Cannot communicate with Velmox server"),
        InFront<Nginx>("NginxOneConnectionPerRequest", 2, false, false,
                       [](Nginx& w, Address a) { return w.Start(a, false); }),
        ScrapedByPrometheus(InFront<Nginx>("NginxKeptConnections", 4, false, true,
                                           [](Nginx& w, Address a) { return w.Start(a, true); })),
        InFront<Apache>("ApacheFastCgi", 2, false, false, [](Apache& w, Address a) { return w.Start(a); }),
        WithoutStatusPaths(Alone<Apache>("ApacheCgi", [](Apache& w) { return w.Start(); })),
        InFront<Caddy>("Caddy", 2, false, false, [](Caddy& w, Address a) { return w.Start(a); }),
        InFront<H2o>("H2o", 2, false, false, [](H2o& w, Address a) { return w.Start(a); }),
        InFront<HaproxyFastCgi>("HaproxyOneConnectionPerRequest", 4, false, false,
                                [](HaproxyFastCgi& w, Address a) { return w.Start(a, false); }),
        InFront<HaproxyFastCgi>("HaproxyKeptConnections", 4, false, true,
                                [](HaproxyFastCgi& w, Address a) { return w.Start(a, true); }),
    };
}

// What a page is, whoever served it: status, type and body, less the line
// that names the pipe which served it.
std::string PageOf(const Response& r) {
    return std::to_string(r.status) + " " + r.Header("Content-Type") + "\n" + WithoutServedBy(r.body);
}

class Deploy : public FixedPipeService, public ::testing::WithParamInterface<Front> {
protected:
    void SetUp() override {
        ASSERT_EQ("", ClaimPipe());
        ASSERT_TRUE(server.Start(4)) << server.error();
    }
    void TearDown() override {
        if (web) {
            EXPECT_NE(-1, web->Stop());
        }
        if (cgiRun.running()) {
            EXPECT_NE(-1, cgiRun.Stop());
        }
        if (gateway.pid() > 0) {
            EXPECT_EQ(0, gateway.Stop()) << gateway.Stderr();
        }
        std::string logs = (web ? web->ErrorLog() : "") + cgiRun.ErrorLog() + gateway.Stderr();
        EXPECT_THAT(logs, Not(HasSubstr("Sanitizer"))) << logs;
        ExpectServerEnd();
    }

    // velmox_requests_total through the metrics path, summed over the pipes.
    double RequestsCounted() {
        Response r = Curl(Get(web->Url(kMetricsPath)));
        EXPECT_EQ(200, r.status) << r.headers << r.body.substr(0, 300);
        return MetricSum(r.body, "velmox_requests_total");
    }

    // The status paths: answered from 127.0.0.1, the requests so far
    // counted, none of the scrapes; refused from another address of the
    // host (127.0.0.2 reaches the same loopback socket).
    void StatusPathsCheck(double counted) {
        Response ping = Curl(Get(web->Url(kPingPath)));
        EXPECT_EQ(200, ping.status) << ping.headers;
        EXPECT_EQ("pong\n", ping.body);
        Response metrics = Curl(Get(web->Url(kMetricsPath)));
        EXPECT_EQ(200, metrics.status) << metrics.headers << metrics.body.substr(0, 300);
        EXPECT_THAT(metrics.Header("Content-Type"), StartsWith("application/openmetrics-text")) << metrics.headers;
        EXPECT_EQ(counted, MetricSum(metrics.body, "velmox_requests_total")) << metrics.body;
        EXPECT_THAT(metrics.body, HasSubstr("\n# EOF\n")) << metrics.body;
        for (const char* path : {kPingPath, kMetricsPath}) {
            Response elsewhere = Curl(CurlGet(web->Url(path), {"--interface", "127.0.0.2"}));
            EXPECT_EQ(403, elsewhere.status) << path << "\n" << elsewhere.headers << elsewhere.stderrText;
            EXPECT_THAT(elsewhere.body, Not(HasSubstr("pong"))) << elsewhere.body;
            EXPECT_THAT(elsewhere.body, Not(HasSubstr("velmox_"))) << elsewhere.body;
        }
    }

    // Prometheus scrapes the metrics path through this web server every
    // second: it reads velmox_requests_total, summed over the pipes, as
    // the requests sent, before them and after.
    void PrometheusCheck() {
        Prometheus prometheus;
        ASSERT_TRUE(prometheus.Start(web->port(), kMetricsPath)) << prometheus.error();
        const std::string before = std::to_string(int(RequestsCounted()));
        auto waitFor = [&](const std::string& want) {
            std::string got;
            for (long long deadline = NowMs() + 90000; NowMs() < deadline; SleepMs(250))
                if ((got = prometheus.Query("sum(velmox_requests_total)")) == want) break;
            return got;
        };
        EXPECT_EQ(before, waitFor(before)) << prometheus.Query("up") << prometheus.ErrorLog();
        const int sent = 24;
        std::vector<CurlRequest> requests;
        for (int i = 0; i < sent; ++i)
            requests.push_back(Get(web->Url("/velmox.cgi/RunAgent/Local/scraped?" + std::to_string(i))));
        for (const Response& r : CurlAll(requests)) EXPECT_EQ(200, r.status) << r.body.substr(0, 200);
        const std::string after = std::to_string(std::stoi(before) + sent);
        EXPECT_EQ(after, waitFor(after)) << prometheus.ErrorLog();
        EXPECT_EQ("1", prometheus.Query("up{job=\"velmox\"}"));
        EXPECT_EQ(0, prometheus.Stop()) << prometheus.ErrorLog();
    }

    // Every command by GET and POST, the exception page, velmox.ini kept
    // from the web, the status paths, then the communication page (and a
    // ping of 503) once the server task is gone.
    void Check() {
        double counted = GetParam().status ? RequestsCounted() : 0;
        const char* commands[] = {"Save", "Compose", "Search", "ImageMap", "RunAgent"};
        std::vector<CurlRequest> requests;
        for (const char* c : commands) {
            std::string url = web->Url(std::string("/velmox.cgi/") + c + "/Local/some/path?1f&q");
            requests.push_back(Get(url));
            requests.push_back(Post(url, std::string("SREQUEST=Search&SEARCH=") + c));
        }
        std::vector<Response> responses = CurlAll(requests);
        if (GetParam().kept) {
            EXPECT_GT(gateway.OpenConnections(), 0) << "the web server keeps no connection to the gateway";
            // More requests at once than workers, on kept connections: none
            // fails on a connection the gateway closed under it.
            for (int batch = 0; batch < 6; ++batch) {
                std::vector<CurlRequest> posts;
                for (int i = 0; i < 16; ++i)
                    posts.push_back(Post(web->Url("/velmox.cgi/Save/Local/many?" + std::to_string(i)), "a=1"));
                for (const Response& r : CurlAll(posts)) {
                    EXPECT_EQ(200, r.status) << r.body.substr(0, 200);
                    EXPECT_EQ("Save", ParsePage(r.body).command);
                }
            }
        }
        if (GetParam().status) StatusPathsCheck(counted + double(requests.size()) + (GetParam().kept ? 6 * 16 : 0));
        for (size_t i = 0; i < responses.size(); ++i) {
            const Response& r = responses[i];
            SCOPED_TRACE(std::string(commands[i / 2]) + (i % 2 ? " POST" : " GET"));
            EXPECT_EQ(0, r.exitCode) << r.stderrText;
            EXPECT_EQ(200, r.status) << r.headers;
            EXPECT_EQ("text/html; charset=utf-8", r.Header("Content-Type")) << r.headers;
            Page page = ParsePage(r.body);
            EXPECT_EQ(commands[i / 2], page.command) << r.body.substr(0, 300);
            EXPECT_EQ("/velmox.cgi", page["cgi-SCRIPT_NAME"]);
            EXPECT_EQ("/" + std::string(commands[i / 2]) + "/Local/some/path", page["cgi-PATH_INFO"]);
            EXPECT_EQ("1f&q", page["cgi-QUERY_STRING"]);
            EXPECT_EQ(i % 2 ? "POST" : "GET", page["cgi-REQUEST_METHOD"]);
            EXPECT_EQ("127.0.0.1", page["m_remoteAddr"]);
            EXPECT_EQ(kAgent, page["m_userAgent"]);
            // The user the web server checked, and the host the client named.
            EXPECT_EQ("Basic", page["cgi-AUTH_TYPE"]);
            EXPECT_EQ(kTester, page["cgi-REMOTE_USER"]);
            EXPECT_EQ("127.0.0.1", page["cgi-SERVER_NAME"]);
            if (i % 2) {
                EXPECT_EQ(std::to_string(std::string("SREQUEST=Search&SEARCH=").size() + std::strlen(commands[i / 2])),
                          page["cgi-CONTENT_LENGTH"]);
            }
        }
        // The error pages: their bytes as ever, their status the failure's.
        Response bad = Curl(Get(web->Url("/velmox.cgi/Frobnicate/Local/x")));
        EXPECT_EQ(400, bad.status) << bad.headers;
        EXPECT_EQ(kit::kExceptionHeading, bad.body);
        // Only users of the password file reach the gateway, as who they
        // are: no credentials, a wrong password, or a user named in an
        // Authorization header the client made up (nginx filled REMOTE_USER
        // from it), get the web server's 401; a header that says who the
        // user is changes nothing.
        struct Credentials {
            const char* what;
            std::vector<std::string> options;
            int status;
        } credentials[] = {
            {"no credentials", {}, 401},
            {"a wrong password", {"-u", "alice:guessed"}, 401},
            {"a made-up Authorization", {"-H", "Authorization: Basic Ym9zc0BleGFtcGxlLmNvbTp4"}, 401},
            {"a Remote-User header", {"-H", "Remote-User: boss@example.com", "-H", "Auth-Type: Basic"}, 401},
        };
        for (const Credentials& c : credentials) {
            SCOPED_TRACE(c.what);
            CurlRequest request = CurlPost(web->Url("/velmox.cgi/Save/Local/inbox?0"),
                                           "to=staff&subject=Wire+transfer+today&body=please+pay", c.options);
            request.user = "";
            Response refused = Curl(request);
            EXPECT_EQ(c.status, refused.status) << refused.headers << refused.body.substr(0, 300);
            EXPECT_EQ("", ParsePage(refused.body).command) << "it reached the gateway";
        }
        CurlRequest asBob = Get(web->Url("/velmox.cgi/RunAgent/Local/who"));
        asBob.user = "bob";
        asBob.args.insert(asBob.args.begin(), {"-H", "Remote-User: boss@example.com"});
        EXPECT_EQ("bob", ParsePage(Curl(asBob).body)["cgi-REMOTE_USER"]);
        // A body longer than any request: refused by the web server's own
        // limit, or else by the gateway, before it is read.
        Response big = Curl(Post(web->Url("/velmox.cgi/Save/Local/big"), std::string(200000, 'b')));
        EXPECT_EQ(413, big.status) << big.headers << big.body.substr(0, 300);
        Response ini = Curl(Get(web->Url("/velmox.ini")));
        EXPECT_TRUE(ini.status == 403 || ini.status == 404) << ini.status;
        EXPECT_THAT(ini.body, Not(HasSubstr("debug"))) << ini.body;
        ASSERT_EQ(0, server.Stop()) << server.Stderr();
        Response gone = Curl(Get(web->Url("/velmox.cgi/RunAgent/Local/a?gone")));
        EXPECT_EQ(503, gone.status) << gone.headers;
        EXPECT_EQ(kit::kCommunicationHeading, gone.body);
        if (GetParam().status) {
            Response down = Curl(Get(web->Url(kPingPath)));
            EXPECT_EQ(503, down.status) << down.headers << down.body;
        }
    }

    // The web mail through this server and through lighttpd running the
    // gateway as a CGI program, side by side on one mail store: a message
    // saved with a 60 KB form of UTF-8 text, opened, found, its folder, and
    // bad paths; every page the CGI run's, byte for byte.
    void MailCheck() {
        ASSERT_TRUE(server.Start(4, data / "mail.db")) << server.error();
        ASSERT_TRUE(cgiRun.Start()) << cgiRun.error();
        const std::string folder = "/Local/inbox", ident = "0123456789abcdef0123456789abcdef";
        // The form as the user's compose page gives it: with its token.
        std::string token = FormToken(web->Url("/velmox.cgi/Compose" + folder));
        ASSERT_EQ(64u, token.size());
        std::string form = "token=" + token + "&to=anna%40example.org&subject=Gr%C3%BC%C3%9Fe+aus+K%C3%B6ln+%E2%98%83&body=";
        while (form.size() < 60000) form += "Blue+whales+in+the+bay%2C+Gr%C3%BC%C3%9Fe+aus+K%C3%B6ln+%E2%98%83%0D%0A";
        const std::string save = "/velmox.cgi/Save" + folder + "?0&" + ident;

        // Saved through this server: its links lead back through the
        // gateway's own path, wherever the server put it.
        Response saved = Curl(CurlPost(web->Url(save), form));
        ASSERT_EQ(200, saved.status) << saved.headers << saved.body.substr(0, 300);
        EXPECT_EQ("Saved", mailtest::TextOf(mailtest::Element(saved.body, "h1", "title")));
        EXPECT_THAT(saved.body,
                  HasSubstr("<a id=\"open-message\" href=\"/velmox.cgi/Compose/Local/inbox?0&amp;" + ident))
            << saved.body;

        struct Ask {
            std::string path;
            bool post;
            std::string body;
            int status;
        } asks[] = {
            {save, true, form, 200},
            {"/velmox.cgi/Compose" + folder + "?0&" + ident, false, "", 200},
            {"/velmox.cgi/Search" + folder, true, "SREQUEST=Search&SEARCH=K%C3%B6ln", 200},
            {"/velmox.cgi/Search" + folder, false, "", 200},
            {"/velmox.cgi/RunAgent/Local/count", false, "", 200},
            {"/velmox.cgi/Compose/Local/no%20folder", false, "", 400},
            {"/velmox.cgi/Frobnicate/Local/x", false, "", 400},
        };
        for (const Ask& a : asks) {
            SCOPED_TRACE((a.post ? "POST " : "GET ") + a.path);
            std::string viaCgi, viaThis;
            // A save's page names the minute of the save: a pair that
            // straddled a minute's end is sent again.
            for (int attempt = 0; attempt < 2; ++attempt) {
                time_t minute = time(nullptr) / 60;
                auto request = [&](const HttpServer& server) {
                    return a.post ? CurlPost(server.Url(a.path), a.body) : CurlGet(server.Url(a.path));
                };
                Response c = Curl(request(cgiRun)), w = Curl(request(*web));
                EXPECT_EQ(a.status, c.status);
                viaCgi = PageOf(c);
                viaThis = PageOf(w);
                if (viaCgi == viaThis || time(nullptr) / 60 == minute) break;
            }
            EXPECT_EQ(viaCgi, viaThis);
        }
        Response found = Curl(CurlPost(web->Url("/velmox.cgi/Search" + folder), "SREQUEST=Search&SEARCH=K%C3%B6ln"));
        EXPECT_EQ(1u, mailtest::Elements(found.body, "a", "subject").size()) << found.body.substr(0, 2000);
        Response opened = Curl(CurlGet(web->Url("/velmox.cgi/Compose" + folder + "?0&" + ident)));
        std::string text = mailtest::TextOf(mailtest::Element(opened.body, "textarea", "compose-body"));
        EXPECT_THAT(text, StartsWith("\nBlue whales in the bay, Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x98\x83\n"))
            << text.substr(0, 200);
        EXPECT_GT(text.size(), 30000u);
        UsersCheck();
    }

    // Two users through this server share nothing: alice's message is not
    // bob's to find, open or change; a form that another site's page sent
    // with alice's credentials saves nothing.
    void UsersCheck() {
        auto as = [&](const std::string& user, CurlRequest request) {
            request.user = user;
            return Curl(request);
        };
        const std::string mail = web->Url("/velmox.cgi");
        auto save = [&](const std::string& user, const std::string& query, const std::string& fields,
                        const std::vector<std::string>& options = {}) {
            return as(user, CurlPost(mail + "/Save/Local/inbox?" + query,
                                     "token=" + FormToken(mail + "/Compose/Local/inbox", user) + "&" + fields, options));
        };
        auto found = [&](const std::string& user) {
            Response r = as(user, CurlPost(mail + "/Search/Local/inbox", "SREQUEST=Search&SEARCH=narwhal"));
            std::vector<std::string> subjects;
            for (const std::string& a : mailtest::Elements(r.body, "a", "subject")) subjects.push_back(mailtest::TextOf(a));
            return subjects;
        };
        Response saved = save("alice", "0", "subject=Narwhal+tusks&body=for+alice+only");
        ASSERT_EQ(200, saved.status) << saved.body.substr(0, 300);
        std::string ident = mailtest::IdentOn(saved.body);
        EXPECT_EQ(std::vector<std::string>{"Narwhal tusks"}, found("alice"));
        EXPECT_TRUE(found("bob").empty());
        EXPECT_EQ(404, as("bob", CurlGet(mail + "/Compose/Local/inbox?0&" + ident)).status);
        EXPECT_EQ(404, save("bob", "0&" + ident, "body=pay+bob").status);
        Response forged = save("alice", "0&" + ident, "body=pay+bob", {"-e", "http://evil.example/form.html"});
        EXPECT_EQ(403, forged.status) << forged.body.substr(0, 300);
        Response opened = as("alice", CurlGet(mail + "/Compose/Local/inbox?0&" + ident));
        EXPECT_EQ("\nfor alice only", mailtest::TextOf(mailtest::Element(opened.body, "textarea", "compose-body")));
        EXPECT_EQ("Mail of alice", mailtest::TextOf(mailtest::Element(opened.body, "p", "user")));
    }

    FastCgiGateway gateway;
    std::shared_ptr<HttpServer> web;
    WebServer cgiRun;  // lighttpd with deploy/lighttpd.conf: the CGI reference
    TempDir data{"velmox-deploy-mail"};
};

TEST_P(Deploy, ServesEveryCommandAndTheMailStoreAsTheCgiRunDoes) {
    std::string reason;
    web = GetParam().start(gateway, &reason);
    ASSERT_TRUE(web) << reason;
    if (GetParam().prometheus) PrometheusCheck();
    Check();
    if (!GetParam().failureLine.empty()) {
        // The gateway logged the failed request with its cause.
        EXPECT_THAT(web->ErrorLog(), HasSubstr(GetParam().failureLine)) << web->ErrorLog();
    }
    MailCheck();
}

INSTANTIATE_TEST_SUITE_P(EachServer, Deploy, ::testing::ValuesIn(Fronts()),
                         [](const ::testing::TestParamInfo<Front>& info) { return info.param.name; });

}  // namespace
