// The account server client against a recording transport: answer reading,
// request shapes per endpoint, form fields and clipping.
#include "core/zelvo.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quor_core {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// Records every request and answers from a queue (200 {} when it is empty).
class Recorder final : public http::Transport {
public:
    // Requests in the order they were sent; tests match them to expectations by index.
    std::vector<Request> sent;
    // Each send takes one answer from the front, so a test queues an answer just before the call
    // meant to get it. An entry may also be an error, which stands for a failed transport.
    std::deque<quor::Result<Response, http::Error>> answers;

    asio::awaitable<quor::Result<Response, http::Error>> send(Request req) override {
        // Recorded before an answer is chosen, so a request is kept even when its answer is an
        // error.
        sent.push_back(std::move(req));
        if (answers.empty()) co_return Response{200, {}, "{}", 2};
        // Moved out before the pop, which destroys the front element.
        auto a = std::move(answers.front());
        answers.pop_front();
        co_return a;
    }
};

// Runs one awaitable to its end on a private I/O context and returns its result, so tests can call
// the client like plain functions. io.run returns once no work is left, and only then is out read.
template <typename T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    // The lambda is handed over uncalled, so co_spawn keeps it alive along with its captures while
    // the coroutine runs. The captured out and aw belong to this frame, which outlasts io.run. The
    // optional spares T a default constructor.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
    io.run();
    return std::move(*out);
}

// The body is copied, not moved, into the response because its size is still read for the last
// member.
Response answer(std::uint16_t status, std::string body) { return Response{status, {}, body, body.size()}; }

TEST(Zelvo, AnswerReading) {
    struct Case {
        const char* name;
        std::uint16_t status;
        const char* body;
        bool ok;
        const char* code;
        Json details;
    };
    const Case cases[] = {
        {"2xx JSON", 200, R"({"a":1})", true, "", nullptr},
        {"2xx not JSON is null", 200, "OK", true, "", nullptr},
        {"code and details", 409, R"({"error":{"code":"device_limit","details":{"max":3}}})", false, "device_limit",
         Json{{"max", 3}}},
        {"top-level error text", 400, R"({"error":"invalid_grant"})", false, "invalid_grant", nullptr},
        {"code that is not text", 400, R"({"error":{"code":7}})", false, "error", nullptr},
        {"code present wins over nothing", 400, R"({"error":{"details":[1]}})", false, "error", Json::array({1})},
        {"empty code kept", 400, R"({"error":{"code":""}})", false, "", nullptr},
        {"empty body", 400, "", false, "error", nullptr},
        {"HTML page", 502, "<html><body>Bad gateway</body></html>", false, "error", nullptr},
        {"error is an array", 500, R"({"error":["x"]})", false, "error", nullptr},
        {"trailing garbage is not JSON", 400, R"({"error":"x"} y)", false, "error", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = zelvo::json_or_err(answer(c.status, c.body));
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            // Only the "OK" row has a body that is not JSON; it must read as null rather than
            // fail. The code and details of successful rows are not compared.
            if (std::string_view(c.body) == "OK") {
                EXPECT_TRUE(r->is_null());
            }
            continue;
        }
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().details, c.details);
    }
    EXPECT_TRUE(zelvo::empty_or_err(answer(204, "")));
    // For calls that expect no content the body of a success is not examined, so text that is not
    // JSON passes. Failures are read as in json_or_err.
    EXPECT_TRUE(zelvo::empty_or_err(answer(200, "not json at all")));
    auto refused = zelvo::empty_or_err(answer(409, R"({"error":{"code":"device_limit","details":{"max":3}}})"));
    ASSERT_FALSE(refused);
    // to_string leaves the details out, while debug includes them.
    EXPECT_EQ(refused.error().to_string(), "zelvo 409: device_limit");
    EXPECT_EQ(refused.error().debug(), R"(ZelvoError { status: 409, code: "device_limit", details: {"max":3} })");
}

TEST(Zelvo, ClipAndFormFields) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string want;
    };
    // The order is: drop control characters, keep the first max characters, then trim. In
    // "a\tb\nc" the tab and newline use up none of the limit of 3, so "abc" remains. "  ab" is cut
    // to "  a" first and trimmed to "a" afterwards; trimming first would give "ab". The literal is
    // split after \x7f because d would otherwise be read as another hex digit.
    const Case cases[] = {
        {"controls dropped, not counted", "a\tb\nc\x7f" "d", 3, "abc"},
        {"C1 control dropped", "a\xc2\x85z", 5, "az"},
        {"limit counts characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"trim after the limit", "  ab", 3, "a"},
        {"ideographic space trimmed", "\xe3\x80\x80name\xc2\xa0", 10, "name"},
        {"inner space kept", "my pc", 10, "my pc"},
        {"only white space", " \t ", 10, ""},
        {"broken UTF-8 becomes a replacement character", "a\xff", 5, "a\xef\xbf\xbd"},
        {"zero", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelvo::clip(c.text, c.max), c.want);
    }
    DeviceLinkInfo info;
    // Over the limit on purpose: the field is clipped to 64 characters and the tab is dropped.
    info.device_name = std::string(80, 'n') + "\t";
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(info.form_fields(), (Fields{{"device_name", std::string(64, 'n')}, {"os", "linux"},
                                          {"arch", "x86_64"}, {"agent_version", "0.2.1"}}));
    // A name of nothing but controls and spaces clips to empty. Empty fields are left out of the
    // form, not sent without a value, so only os and agent_version remain.
    info.device_name = "\t \n";
    info.arch = "";
    EXPECT_EQ(info.form_fields(), (Fields{{"os", "linux"}, {"agent_version", "0.2.1"}}));
    EXPECT_FALSE(DeviceLinkInfo::this_device().device_name.empty());
}

TEST(Zelvo, RecordReading) {
    auto tokens = Tokens::read(Json::parse(R"({"access_token":"a","expires_in":60})"));
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->expires_in, 60u);
    EXPECT_FALSE(tokens->refresh_token);
    // expires_in must be a whole number that is not negative. refresh_token may be absent, as
    // above, but if present it must be text: a 5 refuses the whole record.
    const char* refused[] = {
        R"({"access_token":"a","expires_in":-1})", R"({"access_token":"a","expires_in":1.5})",
        R"({"expires_in":1})", R"({"access_token":"a","expires_in":1,"refresh_token":5})", "null",
    };
    for (const char* body : refused) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(Tokens::read(Json::parse(body)));
    }
    EXPECT_EQ(Tokens::read(Json::parse(R"({"expires_in":1})")).error(), "missing field `access_token`");
    EXPECT_EQ(Tokens::read(nullptr).error(), "invalid type: null, expected an object");
    auto dc = DeviceCode::read(Json::parse(R"({"device_code":"d","user_code":"u","verification_uri":"v",
        "verification_uri_complete":"w","expires_in":600,"interval":5})"));
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->interval, 5u);
    // A null tpm_activation counts as absent and the unknown `x` is ignored.
    auto ch = EnrollmentChallenge::read(Json::parse(
        R"({"challenge_id":"c","nonce":"bg==","expires_at":"2099","tpm_activation":null,"x":1})"));
    ASSERT_TRUE(ch);
    EXPECT_FALSE(ch->tpm_activation);
    // Once tpm_activation is an object it must be complete; half of one refuses the whole
    // challenge instead of being treated as absent.
    auto act = EnrollmentChallenge::read(Json::parse(
        R"({"challenge_id":"c","nonce":"n","expires_at":"e","tpm_activation":{"credential_blob":"b"}})"));
    EXPECT_EQ(act.error(), "missing field `encrypted_secret`");
    // These three members are not enough for the record, and the gap is refused rather than filled
    // with a default.
    EXPECT_FALSE(DeviceRegistered::read(Json::parse(R"({"device_id":"d","device_key_id":"k","trust_ceiling":"t"})")));
}

// The device-code answer: an object (other members ignored), or an array of
// exactly the six values in field order; a repeated member is refused.
TEST(Zelvo, DeviceCodeAnswerForms) {
    // The values in field order, without brackets, so the rows for six and seven elements differ
    // only in the extra 1.
    const std::string six = R"("d","u","v","w",600,5)";
    struct Case {
        const char* name;
        std::string body;
        std::string want;  // "ok" or the reader's refusal
    };
    // Repeats matter only among the record's own members, not for an ignored member or inside one.
    // The first missing field in order is the one named, so an object with just device_code is
    // refused for `user_code`. A body that is not JSON is refused just like null.
    const Case cases[] = {
        {"object", R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w",)"
                   R"("expires_in":600,"interval":5,"extra":[1,1]})", "ok"},
        {"array of six", "[" + six + "]", "ok"},
        {"repeated member", R"({"device_code":"d","user_code":"u","user_code":"x","verification_uri":"v",)"
                            R"("verification_uri_complete":"w","expires_in":600,"interval":5})",
         "duplicate field `user_code`"},
        {"repeated ignored member", R"({"x":1,"x":2,"device_code":"d","user_code":"u","verification_uri":"v",)"
                                    R"("verification_uri_complete":"w","expires_in":600,"interval":5})", "ok"},
        {"repeat inside an ignored member", R"({"x":{"k":1,"k":2},"device_code":"d","user_code":"u",)"
                                            R"("verification_uri":"v","verification_uri_complete":"w",)"
                                            R"("expires_in":600,"interval":5})", "ok"},
        {"array of five", R"(["d","u","v","w",600])", "invalid length 5, expected struct DeviceCode with 6 elements"},
        {"array of seven", "[" + six + ",1]", "invalid length 7, expected fewer elements in array"},
        {"array with a negative interval", R"(["d","u","v","w",600,-5])",
         "`interval`: expected an unsigned integer of at most 18446744073709551615, found the number -5"},
        {"array with a number for a text", R"(["d",7,"v","w",600,5])",
         "`user_code`: expected a string, found the number 7"},
        {"missing member", R"({"device_code":"d"})", "missing field `user_code`"},
        {"null", "null", "invalid type: null, expected an object"},
        {"not JSON", "<html>", "invalid type: null, expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads the body text, not a parsed Json, because a parsed object holds one value per
        // member and could no longer show that a name came twice.
        auto r = DeviceCode::read_body(c.body);
        if (c.want == "ok") {
            ASSERT_TRUE(r) << r.error();
            // The object rows and the array row carry the same values, so one set of checks proves
            // that both forms fill the same fields.
            EXPECT_EQ(r->user_code, "u");
            EXPECT_EQ(r->verification_uri_complete, "w");
            EXPECT_EQ(r->expires_in, 600u);
            EXPECT_EQ(r->interval, 5u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want);
        }
    }
    // Through the client: the reader's refusal is the call's failure.
    auto rec = std::make_shared<Recorder>();
    // This body also lacks the other five members, yet the repeat is what gets reported: it takes
    // precedence over a missing field.
    rec->answers.push_back(Response{200, {}, R"({"device_code":"d","device_code":"e"})", 0});
    ZelvoClient z("https://acct.example", "quor-desktop", rec);
    auto refused = run(z.device_authorization({}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "duplicate field `device_code`");
}

TEST(Zelvo, RequestShapesPerEndpoint) {
    auto rec = std::make_shared<Recorder>();
    // Both trailing slashes go, so that joining a path that begins with a slash gives no double
    // one. An empty base stays empty.
    ZelvoClient z("https://acct.example//", "quor-desktop", rec);
    EXPECT_EQ(z.base(), "https://acct.example");
    EXPECT_EQ(ZelvoClient("", "c", rec).base(), "");

    // The results are dropped because only the recorded requests matter here. Some calls fail on
    // the default {} answer, such as device_authorization, which needs its six members, but their
    // request has been recorded by then. The order of these calls must match the rows of want.
    std::ignore = run(z.get_json("/v1/me", "T"));
    // The slashes in the id must be escaped so that it stays one path segment; unescaped, "d/../x"
    // could lead to another path.
    std::ignore = run(z.device("d/../x", "T"));
    // Escaping & and = keeps the whole text inside the value of device_id; otherwise "b=c" would
    // become a parameter of its own.
    std::ignore = run(z.estimate("a&b=c", "T"));
    std::ignore = run(z.keys());
    std::ignore = run(z.device_authorization({{"device_name", "my pc"}, {"os", "linux"}}));
    // In a form body a bare plus stands for a space, so it has to be sent as %2B for the code to
    // arrive unchanged.
    std::ignore = run(z.device_token("dc+1"));
    std::ignore = run(z.refresh_token("rt"));
    // A complete challenge, so that this call gets past its reader, which would refuse the default
    // {}. It must be queued directly before the call, since the next send takes it.
    rec->answers.push_back(answer(200, R"({"challenge_id":"c","nonce":"n","expires_at":"e"})"));
    std::ignore = run(z.enrollment_challenge("T", std::nullopt));
    rec->answers.push_back(answer(200, R"({"challenge_id":"c","nonce":"n","expires_at":"e"})"));
    std::ignore = run(z.enrollment_challenge("T", TpmPublics{"EK", "AK"}));
    // The members are given as z, a but expected as a, z: the body is written with sorted keys.
    // Here the caller supplies the idempotency key, whereas rotate_key is given none and must
    // still send one.
    std::ignore = run(z.register_device("T", Json{{"z", 1}, {"a", 2}}, zelvo::new_uuid_v4()));
    std::ignore = run(z.rotate_key("dev", "T", Json{{"k", 1}}));
    // The text is sent as given, already in base64. device_control and recovery_device_proof take
    // raw bytes and encode them: 01 02 becomes "AQI=" and "P" becomes "UA==".
    std::ignore = run(z.report_hw_ids("dev", "SFc="));
    std::ignore = run(z.device_control("dev", std::string("\x01\x02", 2)));
    std::ignore = run(z.recovery_device_proof("case", "dev", "P"));

    // The expected request. In body, nullopt means no body at all and "" means one that is present
    // but empty; a challenge without TPM keys posts the latter, with no content type.
    struct Want {
        const char* method;
        const char* url;
        bool bearer;
        bool idempotency;
        const char* content_type;  // nullptr: none
        std::optional<std::string> body;
    };
    const char* form = "application/x-www-form-urlencoded";
    const char* json = "application/json";
    const Want want[] = {
        {"GET", "https://acct.example/v1/me", true, false, nullptr, std::nullopt},
        {"GET", "https://acct.example/v1/devices/d%2F..%2Fx", true, false, nullptr, std::nullopt},
        {"GET", "https://acct.example/v1/estimate?device_id=a%26b%3Dc", true, false, nullptr, std::nullopt},
        {"GET", "https://acct.example/v1/keys", false, false, nullptr, std::nullopt},
        {"POST", "https://acct.example/oauth2/device_authorization", false, false, form,
         "client_id=quor-desktop&scope=earnings%3Aread%20devices%3Aread%20devices%3Aenroll"
         "&device_name=my%20pc&os=linux"},
        {"POST", "https://acct.example/oauth2/token", false, false, form,
         "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc%2B1"
         "&client_id=quor-desktop"},
        {"POST", "https://acct.example/oauth2/token", false, false, form,
         "grant_type=refresh_token&refresh_token=rt&client_id=quor-desktop"},
        {"POST", "https://acct.example/v1/devices/enrollment-challenges", true, true, nullptr, ""},
        {"POST", "https://acct.example/v1/devices/enrollment-challenges", true, true, json,
         R"({"tpm":{"aik_public":"QUs=","ek_public":"RUs="}})"},
        {"POST", "https://acct.example/v1/devices", true, true, json, R"({"a":2,"z":1})"},
        {"POST", "https://acct.example/v1/devices/dev/key-rotations", true, true, json, R"({"k":1})"},
        {"POST", "https://acct.example/v1/devices/dev/hw-ids", false, false, json, R"({"hw_ids":"SFc="})"},
        {"POST", "https://acct.example/v1/devices/dev/control", false, false, json, R"({"control":"AQI="})"},
        {"POST", "https://acct.example/v1/auth/recovery-cases/case/device-proof", false, false, json,
         R"({"device_id":"dev","proof":"UA=="})"},
    };
    // Has to stop the test on a mismatch, because the loop below indexes sent by the rows of want.
    ASSERT_EQ(rec->sent.size(), std::size(want));
    // Fixes the version digit to 4 and the variant digit to 8, 9, a or b, as a random UUID
    // requires.
    const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // Collects the keys of all requests: insert reports false for a key already seen, which
    // catches one reused between calls.
    std::set<std::string> keys;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& r = rec->sent[i];
        const auto& w = want[i];
        SCOPED_TRACE(w.url);
        EXPECT_EQ(r.method, w.method);
        EXPECT_EQ(r.url, w.url);
        // Comparing optionals also checks absence: a bearer header on a call that should carry
        // none, such as keys, fails here.
        EXPECT_EQ(http::header(r.headers, "Authorization"),
                  w.bearer ? std::optional<std::string>("Bearer T") : std::nullopt);
        const auto key = http::header(r.headers, "Idempotency-Key");
        EXPECT_EQ(key.has_value(), w.idempotency);
        if (key) {
            EXPECT_TRUE(std::regex_match(*key, uuid4)) << *key;
            EXPECT_TRUE(keys.insert(*key).second) << "a key was used twice";
        }
        EXPECT_EQ(http::header(r.headers, "Content-Type"),
                  w.content_type ? std::optional<std::string>(w.content_type) : std::nullopt);
        EXPECT_EQ(r.body, w.body);
    }
}

// A failure is one of three kinds: the transport failed, the account server refused, or the answer
// could not be read. transport() and zelvo() return null when the failure is of another kind, and
// message() gives the text for whichever it is.
TEST(Zelvo, FailuresKeepTheirKind) {
    auto rec = std::make_shared<Recorder>();
    ZelvoClient z("https://acct.example", "quor-desktop", rec);
    rec->answers.push_back(quor::Err(http::Error{http::ErrorKind::connect, "connection failed: refused"}));
    auto t = run(z.get_json("/v1/me", "T"));
    ASSERT_FALSE(t);
    ASSERT_NE(t.error().transport(), nullptr);
    EXPECT_EQ(t.error().message(), "connection failed: refused");

    // The transport delivered this answer, so the 400 counts as the server's refusal, and the
    // message joins its status and code.
    rec->answers.push_back(answer(400, R"({"error":"invalid_grant"})"));
    auto z400 = run(z.refresh_token("rt"));
    ASSERT_FALSE(z400);
    ASSERT_NE(z400.error().zelvo(), nullptr);
    EXPECT_EQ(z400.error().message(), "zelvo 400: invalid_grant");

    // The status is a success and the body reads as null, so the refusal comes only from the
    // record reader. That makes it the third kind, for which both pointers are null.
    rec->answers.push_back(answer(200, "OK"));
    auto bad = run(z.enrollment_challenge("T", std::nullopt));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().transport(), nullptr);
    EXPECT_EQ(bad.error().zelvo(), nullptr);
    EXPECT_EQ(bad.error().message(), "invalid type: null, expected an object");

    // This call expects no content, so a 2xx body that is not JSON must not turn it into a
    // failure.
    rec->answers.push_back(answer(204, "ignored"));
    EXPECT_TRUE(run(z.device_control("dev", "x")));
}

}  // namespace
}  // namespace quor_core
