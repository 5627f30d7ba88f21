/*
 * Checks three helpers against literal tables of inputs and expected results. hf_layout picks the
 * graph, tokenizer and side files from a list of bundle paths, length_groups batches inputs by
 * token count, and cls_normalized turns raw output values into unit vectors. The tests share no
 * state and touch no files, so their order does not matter. Refusals are compared with the full
 * error text.
 */
#include "runner/backends/hf_export.h"

#include <gtest/gtest.h>

#include <cmath>

using hf_export::cls_normalized;
using hf_export::hf_layout;
using hf_export::length_groups;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HfLayout, FindsGraphCompanionsAndExternalData) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string graph, tokenizer;
        std::optional<std::string> config;
        // Each pair holds the path in the bundle, then the same file's name relative to the
        // graph's folder.
        Pairs external;
    };
    const Case cases[] = {
        {"graph in a folder, upper-case suffix",
         {"a/b/c/x.data", "a/b/model.ONNX", "a/b/model.onnx_data", "a/b/tokenizer.json", "readme.data", "tokenizer.json"},
         "a/b/model.ONNX", "a/b/tokenizer.json", std::nullopt, {{"a/b/model.onnx_data", "model.onnx_data"}}},
        {"everything at the root", {"Weights.DATA", "model.onnx", "tokenizer.json"},
         "model.onnx", "tokenizer.json", std::nullopt, {{"Weights.DATA", "Weights.DATA"}}},
        {"companions only at the root", {"onnx/model.onnx", "tokenizer.json", "tokenizer_config.json"},
         "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json", {}},
        {"folder copy preferred", {"m/model.onnx", "m/tokenizer.json", "m/tokenizer_config.json", "tokenizer.json", "tokenizer_config.json"},
         "m/model.onnx", "m/tokenizer.json", "m/tokenizer_config.json", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = hf_layout(c.paths);
        ASSERT_TRUE(l) << l.error();
        EXPECT_EQ(l->graph, c.graph);
        EXPECT_EQ(l->tokenizer, c.tokenizer);
        EXPECT_EQ(l->tokenizer_config, c.config);
        EXPECT_EQ(l->external_data, c.external);
    }
}

TEST(HfLayout, Refusals) {
    struct Case {
        std::vector<std::string> paths;
        const char* error;
    };
    // The name onnx without a dot is no graph, which gives the count of 0. A tokenizer.json in
    // sub/ is in neither the graph's folder nor the root, so it counts as missing.
    const Case cases[] = {
        {{"tokenizer.json", "onnx"}, "the bundle must hold exactly one .onnx graph, found 0"},
        {{"model.onnx", "model_quantized.onnx", "tokenizer.json"}, "the bundle must hold exactly one .onnx graph, found 2"},
        {{"model.onnx", "sub/tokenizer.json"}, "the bundle has no tokenizer.json"},
    };
    for (const auto& c : cases) {
        auto l = hf_layout(c.paths);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error(), c.error);
    }
}

TEST(LengthGroups, BoundsInputsAndPaddedTokens) {
    auto of = [](std::size_t n, std::uint64_t len) { return std::vector<std::uint64_t>(n, len); };
    auto range = [](std::size_t from, std::size_t to) {
        std::vector<std::size_t> v;
        for (std::size_t i = from; i < to; ++i) v.push_back(i);
        return v;
    };
    std::vector<std::uint64_t> mixed = of(5, 10);
    mixed.insert(mixed.begin() + 2, 9000);
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::vector<std::vector<std::size_t>> groups;
    };
    // Groups hold input indexes, and a group's padded size is its number of inputs times its
    // longest input. At 300 tokens each, 27 inputs make 8,100 and a 28th would make 8,400, over
    // 8,192. An input of 9,000 exceeds the bound by itself but still gets a group, so it is not
    // dropped.
    const Case cases[] = {
        {"stable order by length", {5, 3, 5, 3}, {{1, 3, 0, 2}}},
        {"32 inputs per group", of(40, 10), {range(0, 32), range(32, 40)}},
        {"8,192 padded tokens per group", of(30, 300), {range(0, 27), range(27, 30)}},
        {"a long input alone", mixed, {{0, 1, 3, 4, 5}, {2}}},
        {"no inputs", {}, {}},
        {"texts of 12, 3 and 12 ids", {12, 3, 12}, {{1, 0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(length_groups(c.counts, 32, 8192), c.groups);
    }
}

TEST(ClsNormalized, TakesRowsOrFirstPositionsAsUnitVectors) {
    std::vector<float> flat(3 * 384), deep(3 * 7 * 384);
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>(i % 17) - 8.0f;
    for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<float>(i % 13) - 6.0f;
    const std::int64_t flat_dims[] = {3, 384}, deep_dims[] = {3, 7, 384};
    // Both tuples need the same type to share one initializer list, and holding the vectors by
    // pointer avoids copying them. The stride is the distance between compared vectors: 384 for
    // plain rows, 7 * 384 = 2688 when only the first of seven positions counts.
    for (auto [dims, values, stride] : {std::tuple{std::span<const std::int64_t>(flat_dims), &flat, 384},
                                        std::tuple{std::span<const std::int64_t>(deep_dims), &deep, 7 * 384}}) {
        auto out = cls_normalized(dims, *values);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->size(), 3u);
        for (std::size_t r = 0; r < 3; ++r) {
            double norm = 0;
            for (std::size_t k = 0; k < 384; ++k) norm += double((*values)[r * stride + k]) * (*values)[r * stride + k];
            norm = std::sqrt(norm);
            ASSERT_EQ((*out)[r].size(), 384u);
            for (std::size_t k = 0; k < 384; ++k)
                EXPECT_NEAR((*out)[r][k], (*values)[r * stride + k] / norm, 1e-6);
        }
    }
    const std::int64_t zero_dims[] = {1, 2};
    auto zero = cls_normalized(zero_dims, std::vector<float>{0.0f, 0.0f});
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)[0], (std::vector<float>{0.0f, 0.0f}));  // a zero vector stays zero
}

TEST(ClsNormalized, RefusesShapesInOrder) {
    struct Case {
        std::vector<std::int64_t> dims;
        std::size_t values;
        const char* error;
    };
    // {-1} also has a bad rank but reports the negative dimension, so that check comes first. {3,
    // 0, 384} matches its 0 values yet is refused for its shape, while a width of 0 gets the value
    // count message. The last product is 2^65, too large for 64 bits, and must still end in the
    // count message.
    const Case cases[] = {
        {{}, 0, "unexpected embedding output shape []"},
        {{-1}, 0, "negative dimension"},
        {{3}, 3, "unexpected embedding output shape [3]"},
        {{2, -1}, 0, "negative dimension"},
        {{1, 1, 1, 1}, 1, "unexpected embedding output shape [1, 1, 1, 1]"},
        {{3, 0, 384}, 0, "unexpected embedding output shape [3, 0, 384]"},
        {{3, 7, 0}, 0, "embedding output has 0 values for shape [3, 7, 0]"},
        {{2, 4}, 7, "embedding output has 7 values for shape [2, 4]"},
        {{4611686018427387904, 4, 2}, 8, "embedding output has 8 values for shape [4611686018427387904, 4, 2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto out = cls_normalized(c.dims, std::vector<float>(c.values, 1.0f));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
    }
}
