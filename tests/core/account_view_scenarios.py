"""The account views of the real quor-core against the fake account server,
in a network namespace: the exact reply lines of `earnings`, `estimate`,
`device` and `wallets` for realistic answers, and the refusals for malformed
answers, server errors and computers that are not registered or signed in."""

import base64
import json
import os
import socket
import tempfile

from quorharness import net
from quorharness.account import error_response, json_response
from quorharness.agent import Agent, AgentHome
from quorharness.scenario import scenario

EN_DASH = "\u2013"

EARNINGS_LINE = (
    '{"alerts":[],"as_of":"2026-11-17","display":{"clawed_back":"$0.00","in_escrow":"$6.87",'
    '"in_review":"$0.12","pending":"$2.31","releasable":"$1.25","sent":"$4.80","this_week_verified":"$3.10"},'
    '"probation":{"active":true,"ends_on":"2026-12-05","escrow_days":21},"this_week_verified_usd":"3.100000000",'
    '"totals":{"clawed_back":"0.000000000","in_escrow":"6.870000000","in_review":"0.120000000",'
    '"pending":"2.310000000","releasable":"1.250000000","sent":"4.800000000"}}')

ESTIMATE_LINE = (
    '{"assumptions":{"avg_watts":180.0,"electricity_cost_usd":"4.100000000","electricity_usd_per_kwh":0.15,'
    '"hours_per_day":14.0,"utilization":0.35},"base":{"high_usd":"9.000000000","low_usd":"3.500000000"},'
    '"display":{"base_range":"$3.50 ' + EN_DASH + ' $9.00","electricity_cost":"$4.10",'
    '"range":"$9.00 ' + EN_DASH + ' $24.00"},"high_usd":"24.000000000","low_usd":"9.000000000",'
    '"multiplier":3.0,"multiplier_end":"2027-03-01T00:00:00Z","period":"month","rate_card_version":1}')


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def raw_reply(agent, method, rid=7):
    """The reply line exactly as quor-core wrote it (without its line end)."""
    with open(agent.home.path("control.token")) as f:
        token = f.read()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    try:
        s.connect(agent.socket_path())
        s.sendall(json.dumps({"id": rid, "method": method, "token": token}).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            check(chunk, "%s: connection closed without a reply" % method)
            data += chunk
    finally:
        s.close()
    return data[:-1].decode("utf-8")


def ok_line(result_line, rid=7):
    return '{"id":%d,"ok":true,"result":%s}' % (rid, result_line)


def error_line(text, rid=7):
    return '{"id":%d,"ok":false,"error":%s}' % (rid, json.dumps(text, ensure_ascii=False))


def expect(agent, method, line):
    got = raw_reply(agent, method)
    check(got == line, "%s:\n got  %s\n want %s" % (method, got, line))


def signed_in(op, home, register):
    rt = op.account.issue_tokens()["refresh_token"]
    sealed = base64.b64encode(rt.encode()).decode()
    if register:
        home.register(op, refresh_token_sealed=sealed)
    else:
        home.sign_in(op, consent=False)


@scenario("account_views_through_control", timeout=180)
def account_views_through_control(op):
    """Realistic answers give the exact view lines; malformed ones the views'
    refusals; server errors their ZelvoError text; nothing is kept between
    requests."""
    acct = op.account
    acct.device_extra = {
        "arch": "x86_64", "hw_summary": {"cpu": "8 cores", "ram_gb": 32}, "tier": "standard",
        "benchmark_date": "2026-11-01", "eligible_models": ["embed-small"], "last_seen_day": "2026-11-17",
        "trust_ceiling": "standard", "connection": "online", "activity": "idle", "paused_by": None,
        "email": "person@example.com", "score": 0.93,
        "reliability": {"tier": "premium", "since_day": "2026-11-12", "secret": 1,
                        "benefits": {"bonus_pct": 5, "queue_priority": "higher"},
                        "improve": ["build_tenure", "unknown", 3, "build_tenure"]}}
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        signed_in(op, home, register=True)
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            expect(agent, "earnings", ok_line(EARNINGS_LINE))
            expect(agent, "estimate", ok_line(ESTIMATE_LINE))
            did = home.device_id
            expect(agent, "device", ok_line(
                '{"activity":"idle","arch":"x86_64","benchmark_date":"2026-11-01","connection":"online",'
                '"device_id":"%s","eligible_models":["embed-small"],"hw_summary":{"cpu":"8 cores","ram_gb":32},'
                '"last_seen_day":"2026-11-17","name":"test device","os":"linux","paused_by":null,'
                '"reliability":{"benefits":{"bonus_pct":5.0,"queue_priority":"higher"},'
                '"improve":["build_tenure","build_tenure"],"since_day":"2026-11-12","tier":"premium"},'
                '"status":"active","tier":"standard","trust_ceiling":"standard"}' % did))
            expect(agent, "wallets", ok_line('{"data":[]}'))
            est = acct.requests("GET", "/v1/estimate")
            check([e["target"] for e in est] == ["/v1/estimate?device_id=" + did], "estimate requests %r" % est)
            check(all(dict(e["headers"]).get("Authorization", "").startswith("Bearer ") for e in est),
                  "estimate without the bearer token")

            # Malformed answers and server errors, one request each; the next
            # request reads the server's answer afresh.
            bad_totals = dict(acct.earnings_summary, totals=["1", "1", "1", "1", "1"])
            bad_week = dict(acct.earnings_summary, this_week_verified_usd=3.1)
            no_as_of = {k: v for k, v in acct.earnings_summary.items() if k != "as_of"}
            cases = [
                ("earnings", json_response(200, bad_totals),
                 "earnings from zelvo are malformed: invalid length 5, expected struct EarningsTotals with 6 elements"),
                ("earnings", json_response(200, bad_week),
                 "earnings from zelvo are malformed: invalid type: floating point `3.1`, expected a string"),
                ("earnings", json_response(200, no_as_of), "earnings from zelvo are malformed: missing field `as_of`"),
                ("earnings", json_response(200, [1, 2]),
                 "earnings from zelvo are malformed: invalid type: sequence, expected struct EarningsSummary"),
                ("earnings", net.Response(200, b"<html>", content_type="text/html"),
                 "earnings from zelvo are malformed: invalid type: null, expected struct EarningsSummary"),
                ("earnings", error_response(500, "internal"), "zelvo 500: internal"),
                ("estimate", json_response(200, dict(acct.estimate, rate_card_version=1.0)),
                 "estimate from zelvo is malformed: invalid type: floating point `1.0`, expected i64"),
                ("estimate", json_response(200, dict(acct.estimate, low_usd="1e3")),
                 'estimate from zelvo is malformed: not a UsdAmount decimal string: "1e3"'),
                ("estimate", json_response(200, dict(acct.estimate, high_usd="-" + "9" * 19)),
                 'estimate from zelvo is malformed: not a UsdAmount decimal string: "-' + "9" * 19 + '"'),
                ("estimate", json_response(200, dict(acct.estimate, rate_card_version=2 ** 63)),
                 "estimate from zelvo is malformed: invalid value: integer `9223372036854775808`, expected i64"),
                ("estimate", error_response(503, "maintenance"), "zelvo 503: maintenance"),
            ]
            for method, answer, text in cases:
                path = "/v1/earnings/summary" if method == "earnings" else "/v1/estimate"
                acct.script("GET", path, answer)
                expect(agent, method, error_line(text))
            expect(agent, "earnings", ok_line(EARNINGS_LINE))
            expect(agent, "estimate", ok_line(ESTIMATE_LINE))

            acct.script("GET", "/v1/devices/" + did, json_response(200, ["not", "a", "record"]))
            expect(agent, "device", ok_line("{}"))
            acct.script("GET", "/v1/wallets", net.Response(200, b"not json", content_type="text/plain"))
            expect(agent, "wallets", ok_line("null"))
            acct.script("GET", "/v1/wallets", error_response(401, "unauthorized"))
            expect(agent, "wallets", error_line("zelvo 401: unauthorized"))

    # Signed in but not registered: no device id, so device and estimate
    # answer before any request; earnings and wallets make theirs.
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        signed_in(op, home, register=False)
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            before = (len(acct.requests("GET", "/v1/estimate")),
                      len([e for e in acct.log if e["path"].startswith("/v1/devices/")]))
            expect(agent, "device", error_line("device not enrolled"))
            expect(agent, "estimate", error_line("device not enrolled"))
            after = (len(acct.requests("GET", "/v1/estimate")),
                     len([e for e in acct.log if e["path"].startswith("/v1/devices/")]))
            check(before == after, "requests made for an unregistered computer: %r -> %r" % (before, after))
            expect(agent, "earnings", ok_line(EARNINGS_LINE))
            expect(agent, "wallets", ok_line('{"data":[]}'))

    # Never signed in: the access token's refusal.
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.write_key()
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            n = len(acct.log)
            for method in ("earnings", "wallets"):
                expect(agent, method, error_line("not signed in"))
            for method in ("device", "estimate"):
                expect(agent, method, error_line("device not enrolled"))
            check(len(acct.log) == n, "requests without a sign-in: %r" % acct.log[n:])
