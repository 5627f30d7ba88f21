// A test tool: one request through quor-core's HTTP client or account server
// client, with the built-in endpoint and web roots of this build, and its
// outcome as one JSON line on standard output. Scenarios against the fake
// operator run it and check what the server saw.
//
//   zelvo_probe keys                          GET /v1/keys of the built-in account server
//   zelvo_probe me TOKEN                      GET /v1/me with the bearer token
//   zelvo_probe device_authorization          the sign-in start with this computer's fields
//   zelvo_probe get URL                       one GET through the HTTP client
//   zelvo_probe post URL BODY                 one POST of a form body through the HTTP client
// Options: --roots PEM-FILE, --connect-ms N, --total-ms N, --cancel-ms N
// (cancel the request after N ms by losing a race).
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/runtime.h"
#include "core/zelvo.h"
#include "quor_build_settings.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quor_core::Json;
namespace http = quor_core::http;

const char* kind_name(http::ErrorKind k) {
    switch (k) {
        case http::ErrorKind::build: return "build";
        case http::ErrorKind::refused: return "refused";
        case http::ErrorKind::connect: return "connect";
        case http::ErrorKind::timeout: return "timeout";
        case http::ErrorKind::stalled: return "stalled";
        case http::ErrorKind::too_large: return "too_large";
        case http::ErrorKind::aborted: return "aborted";
        case http::ErrorKind::transfer: return "transfer";
        case http::ErrorKind::cancelled: return "cancelled";
        case http::ErrorKind::status: return "status";
    }
    return "?";
}

Json transport_error(const http::Error& e) { return Json{{"error_kind", kind_name(e.kind)}, {"error", e.text}}; }

Json failure(const quor_core::zelvo::Failure& f) {
    if (const auto* t = f.transport()) return transport_error(*t);
    if (const auto* z = f.zelvo()) return Json{{"zelvo", z->to_string()}};
    return Json{{"read_error", f.message()}};
}

struct Args {
    std::vector<std::string> words;
    http::ClientOptions opt;
    std::optional<std::chrono::milliseconds> cancel;
};

asio::awaitable<Json> probe(Args a) {
    auto made = http::make_client(a.opt);
    if (!made) co_return transport_error(made.error());
    quor_core::ZelvoClient z(quor_build::zelvo_url, "quor-desktop", *made);
    const auto& w = a.words;
    if (w[0] == "keys") {
        auto r = co_await z.keys();
        co_return r ? Json{{"status", r->status}, {"body_bytes", r->body_bytes}} : transport_error(r.error());
    }
    if (w[0] == "me" && w.size() == 2) {
        auto r = co_await z.get_json("/v1/me", w[1]);
        co_return r ? Json{{"value", *r}} : failure(r.error());
    }
    if (w[0] == "device_authorization") {
        auto r = co_await z.device_authorization(quor_core::DeviceLinkInfo::this_device().form_fields());
        if (!r) co_return failure(r.error());
        co_return Json{{"value",
                        {{"device_code", r->device_code}, {"user_code", r->user_code},
                         {"verification_uri", r->verification_uri},
                         {"verification_uri_complete", r->verification_uri_complete},
                         {"expires_in", r->expires_in}, {"interval", r->interval}}}};
    }
    if (w[0] == "get" && w.size() == 2) {
        http::Request req;
        req.url = w[1];
        auto client = *made;
        if (a.cancel) {
            auto sending = client->send(req);
            auto timer = quor_core::rt::sleep_for(*a.cancel);
            auto raced = co_await (std::move(sending) || std::move(timer));
            if (raced.index() == 1) co_return Json{{"cancelled", true}};
            auto& r = std::get<0>(raced);
            co_return r ? Json{{"status", r->status}} : transport_error(r.error());
        }
        auto r = co_await client->send(req);
        co_return r ? Json{{"status", r->status}, {"body", r->body}} : transport_error(r.error());
    }
    if (w[0] == "post" && w.size() == 3) {
        http::Request req;
        req.method = "POST";
        req.url = w[1];
        req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        req.body = w[2];
        auto client = *made;
        auto r = co_await client->send(req);
        co_return r ? Json{{"status", r->status}, {"body", r->body}} : transport_error(r.error());
    }
    co_return Json{{"usage", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto next_ms = [&] { return std::chrono::milliseconds(std::stoll(argv[++i])); };
        if (s == "--roots" && i + 1 < argc) {
            std::ifstream f(argv[++i]);
            std::stringstream pem;
            pem << f.rdbuf();
            a.opt.roots_pem = pem.str();
        } else if (s == "--connect-ms" && i + 1 < argc) {
            a.opt.connect_timeout = next_ms();
        } else if (s == "--total-ms" && i + 1 < argc) {
            a.opt.total_timeout = next_ms();
        } else if (s == "--cancel-ms" && i + 1 < argc) {
            a.cancel = next_ms();
        } else {
            a.words.push_back(s);
        }
    }
    if (a.words.empty()) {
        std::cerr << "usage: zelvo_probe keys|me TOKEN|device_authorization|get URL|post URL BODY [options]\n";
        return 2;
    }
    quor_core::rt::Runtime rt(2, 1);
    Json out;
    auto body = [&a, &out]() -> asio::awaitable<int> {
        out = co_await probe(a);
        co_return 0;
    };
    const auto status = rt.run(body());
    std::cout << out.dump() << std::endl;
    return status == std::optional<int>(0) ? 0 : 1;
}
