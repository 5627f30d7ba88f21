// The reader of a graph's external-data locations, on hand-encoded models.
#include "runner/backends/onnx_external.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 gives
// 0xac 0x02. The test stands at the end of the loop, so zero still gives one byte.
Bytes varint(std::uint64_t v) {
    Bytes out;
    do {
        out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v != 0);
    return out;
}

// A length-delimited field.
Bytes len(std::uint32_t field, const Bytes& body) { return varint(field << 3 | 2) + varint(body.size()) + body; }
Bytes entry(const Bytes& key, const Bytes& value) { return len(13, len(1, key) + len(2, value)); }
// A tensor "w" whose bytes lie at location.
Bytes tensor(const Bytes& location) { return len(8, "w") + entry("location", location) + entry("offset", "0"); }
// Field 7 with wire type 2 makes the tag byte 0x3a, which one of the malformed inputs below writes
// by hand.
Bytes graph(const Bytes& body) { return len(7, body); }
Bytes attribute(const Bytes& body) { return len(1, len(5, body)); }  // one node with one attribute

std::vector<std::uint8_t> bytes(const Bytes& s) { return {s.begin(), s.end()}; }

TEST(OnnxExternalData, FindsTheLocationOfEveryTensorInTheModel) {
    // Field 99 opens a group (wire type 3), holds field 1 as the varint 5, and closes with wire
    // type 4 under the same number. A group carries no length, so a reader can only skip it by
    // walking its fields to the matching end.
    const Bytes group = varint(99 << 3 | 3) + varint(1 << 3 | 0) + "\x05" + varint(99 << 3 | 4);
    struct Case {
        const char* name;
        Bytes model;
        std::vector<std::string> locations;
    };
    const Case cases[] = {
        {"no tensors", len(1, "ir") + graph(len(2, "name")), {}},
        {"inline initializer", graph(len(5, len(8, "w") + len(9, "raw"))), {}},
        {"initializer", graph(len(5, tensor("model.onnx_data"))), {"model.onnx_data"}},
        {"graph given twice (merged)", graph(len(5, tensor("a"))) + graph(len(5, tensor("b"))), {"a", "b"}},
        {"constant's tensor", graph(attribute(len(5, tensor("../x")))), {"../x"}},
        {"tensor list", graph(attribute(len(10, tensor("a")) + len(10, tensor("b")))), {"a", "b"}},
        {"subgraph of an If", graph(attribute(len(6, len(5, tensor("/etc/passwd"))))), {"/etc/passwd"}},
        {"subgraph list", graph(attribute(len(11, len(5, tensor("s"))))), {"s"}},
        {"sparse initializer", graph(len(15, len(1, tensor("v")) + len(2, tensor("i")))), {"v", "i"}},
        {"sparse attribute", graph(attribute(len(22, len(1, tensor("v"))) + len(23, len(2, tensor("i"))))), {"v", "i"}},
        {"function body", len(25, len(7, len(5, len(5, tensor("f"))))), {"f"}},
        {"training graphs", len(20, len(1, len(5, tensor("t1"))) + len(2, len(5, tensor("t2")))), {"t1", "t2"}},
        {"last key and value of an entry count",
         graph(len(5, len(13, len(1, "location") + len(2, "first") + len(2, "last")))), {"last"}},
        {"entry whose key was changed", graph(len(5, len(13, len(1, "location") + len(2, "x") + len(1, "offset")))),
         {}},
        {"location without a value", graph(len(5, len(13, len(1, "location")))), {""}},
        {"unknown fields and a group skipped", group + graph(group + len(5, group + tensor("g"))), {"g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is an error only when the reader refuses the model; bytes it can't parse
        // still give a value, with malformed set.
        const auto found = onnx::external_data(bytes(c.model));
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->malformed);
        EXPECT_EQ(found->locations, c.locations);
    }
}

TEST(OnnxExternalData, MalformedBytesAndDeepNesting) {
    // Four ways to break the encoding: "n" is 0x6e, whose wire type 6 doesn't exist; the graph cut
    // to 6 bytes declares 33 but has 4 left; 0x80 promises a further length byte; and a group
    // opened as field 7 is closed as field 8.
    for (const Bytes& bad : {Bytes("not a graph"), graph(len(5, tensor("a"))).substr(0, 6), Bytes("\x3a\x80"),
                             varint(7 << 3 | 3) + varint(8 << 3 | 4)}) {
        const auto found = onnx::external_data(bytes(bad));
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->malformed);
    }
    // Subgraphs within subgraphs: deeper than the reader follows is refused.
    auto nested = [](int levels) {
        Bytes g = len(5, tensor("deep"));
        // Each turn wraps the graph so far as the subgraph of a node's attribute.
        for (int i = 0; i < levels; ++i) g = attribute(len(6, g));
        return graph(g);
    };
    const auto shallow = onnx::external_data(bytes(nested(30)));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->locations, std::vector<std::string>{"deep"});
    // Excess depth is an error of the call, not the malformed flag. The two depths only bracket
    // the limit: 30 must pass and 40 must not.
    EXPECT_FALSE(onnx::external_data(bytes(nested(40))));
}

}  // namespace
