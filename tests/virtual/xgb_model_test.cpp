// The tree ensemble: evaluation on small hand-built tables, and the check of the two compiled
// ensembles against the rules every trained (or placeholder) table set meets.
#include "virtual/xgb_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "virtual/xgb_model_tables.h"

namespace orv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Four trees over features 0 to 2; tree 3 adds to class 0 again.
//   tree 0: node 0  x0 > 1  ? leaf 1 (0.5)  : leaf 0 (0.1)
//   tree 1: node 1  x1 > 0  ? leaf 2 (-0.2) : node 2  x0 > -1 ? leaf 4 (0.05) : leaf 3 (0.3)
//   tree 2: node 3  x2 > 0  ? leaf 6 (0.7)  : leaf 5 (0.0)
//   tree 3: node 4  x1 > 5  ? leaf 8 (-0.04): leaf 7 (0.02)
const int16_t kRoots[] = {0, 1, 3, 4};
const int16_t kFeature[] = {0, 1, 0, 2, 1};
const float kThreshold[] = {1.0f, 0.0f, -1.0f, 0.0f, 5.0f};
const int16_t kLeft[] = {0, 2, -3, -5, -7};
const int16_t kRight[] = {-1, -2, -4, -6, -8};
const float kWeights[] = {0.1f, 0.5f, -0.2f, 0.3f, 0.05f, 0.0f, 0.7f, 0.02f, -0.04f};
const XgbModelTables kSmall{kRoots, kFeature, kThreshold, kLeft, kRight, kWeights};

TEST(XgbModelTest, WalksEachTreeAndAddsItsLeafToClassTModC) {
  struct Case {
    const char* what;
    float x[3];
    int classes;
    std::vector<float> margins;
  };
  const Case kCases[] = {
      // Equality goes left; child 0 is leaf 0.
      {"on the thresholds", {1.0f, 0.0f, 0.0f}, 3, {0.1f + 0.02f, 0.05f, 0.0f}},
      {"above them", {1.5f, 1.0f, 1.0f}, 3, {0.5f + 0.02f, -0.2f, 0.7f}},
      // NaN compares false and goes left at every node that tests it.
      {"all NaN", {kNaN, kNaN, kNaN}, 3, {0.1f + 0.02f, 0.3f, 0.0f}},
      {"some NaN", {-2.0f, 10.0f, kNaN}, 3, {0.1f - 0.04f, -0.2f, 0.0f}},
      {"two classes", {1.0f, 0.0f, 0.0f}, 2, {0.1f + 0.0f, 0.05f + 0.02f}},
      {"one class", {1.0f, 0.0f, 0.0f}, 1, {0.17f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    float out[3] = {-1, -1, -1};
    XgbModel(kSmall).Predict(c.x, out, c.classes);
    // A softmax of the margins, without a maximum taken off first.
    float sum = 0.0f;
    for (float m : c.margins) sum += std::exp(m);
    float total = 0.0f;
    for (int k = 0; k < c.classes; k++) {
      EXPECT_FLOAT_EQ(out[k], std::exp(c.margins[k]) / sum) << k;
      total += out[k];
    }
    EXPECT_NEAR(total, 1.0f, 1e-6f);
  }
}

TEST(XgbModelTest, AModeWithoutTablesHasNone) {
  EXPECT_TRUE(XgbModel(XgbModel::kGeneral).has_tables());
  EXPECT_TRUE(XgbModel(XgbModel::kSunlight).has_tables());
  EXPECT_FALSE(XgbModel(2).has_tables());
  EXPECT_EQ(XgbModel(XgbModel::kGeneral).trees(), 120);
}

// What one compiled ensemble must be.
struct Rules {
  uint32_t mode;
  size_t nodes;
  size_t leaves;
  size_t distinct_features;
  int lowest_feature;
  int highest_feature;
  std::set<int> required_features;
  std::set<int> forbidden_features;
  std::set<int> depths;
};

// The depth of the subtree at internal `node` of a tree whose nodes are [begin, end), marking
// what it reaches; -1 when a link leaves the tree or the walk goes deeper than any tree may.
int Walk(const XgbModelTables& m, int node, size_t begin, size_t end, std::vector<int>* node_refs,
         std::vector<int>* leaf_refs, int level = 1) {
  if (node < static_cast<int>(begin) || node >= static_cast<int>(end) || level > 7) {
    return -1;
  }
  int depth = 0;
  for (int16_t child : {m.left_idx[node], m.right_idx[node]}) {
    int d = 0;
    if (child > 0) {
      if (static_cast<size_t>(child) >= node_refs->size()) return -1;
      (*node_refs)[child]++;
      d = Walk(m, child, begin, end, node_refs, leaf_refs, level + 1);
      if (d < 0) return -1;
    } else {
      if (static_cast<size_t>(-child) >= leaf_refs->size()) return -1;
      (*leaf_refs)[-child]++;
    }
    depth = std::max(depth, d);
  }
  return depth + 1;
}

TEST(XgbModelTest, TheCompiledTablesKeepTheRulesOfTheTrainedModel) {
  const Rules kRules[] = {
      {XgbModel::kGeneral, 760, 880, 81, 5, 161, {150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161}, {}, {3}},
      {XgbModel::kSunlight, 457, 577, 52, 2, 157, {}, {158, 159, 160, 161}, {2, 3}},
  };
  for (const Rules& r : kRules) {
    SCOPED_TRACE(r.mode);
    const XgbModelTables m = XgbModel::CompiledTables(r.mode);
    const size_t trees = m.tree_root_idx.size();
    ASSERT_EQ(trees, 120u);
    ASSERT_EQ(m.threshold_idx.size(), r.nodes);
    ASSERT_EQ(m.thresholds.size(), r.nodes);
    ASSERT_EQ(m.left_idx.size(), r.nodes);
    ASSERT_EQ(m.right_idx.size(), r.nodes);
    ASSERT_EQ(m.weights.size(), r.leaves);
    EXPECT_EQ(r.leaves, r.nodes + trees);

    // Each tree's nodes together, in tree order from node 0, its root first; every non-root
    // node and every leaf reached exactly once; depths as the model's rule says.
    ASSERT_EQ(m.tree_root_idx[0], 0);
    std::vector<int> node_refs(r.nodes, 0);
    std::vector<int> leaf_refs(r.leaves, 0);
    for (size_t t = 0; t < trees; t++) {
      const size_t begin = static_cast<size_t>(m.tree_root_idx[t]);
      const size_t end = t + 1 < trees ? static_cast<size_t>(m.tree_root_idx[t + 1]) : r.nodes;
      ASSERT_LT(begin, end) << "tree " << t;
      ASSERT_LE(end, r.nodes) << "tree " << t;
      const int depth = Walk(m, static_cast<int>(begin), begin, end, &node_refs, &leaf_refs);
      ASSERT_GT(depth, 0) << "tree " << t << " links outside itself";
      EXPECT_TRUE(r.depths.count(depth)) << "tree " << t << " depth " << depth;
      EXPECT_LE(end - begin, 7u) << "tree " << t;
      EXPECT_EQ(node_refs[begin], 0) << "tree " << t << ": its root is a child";
      for (size_t n = begin + 1; n < end; n++) {
        EXPECT_EQ(node_refs[n], 1) << "node " << n;
      }
    }
    for (size_t l = 0; l < r.leaves; l++) {
      EXPECT_EQ(leaf_refs[l], 1) << "leaf " << l;
    }

    std::set<int> features;
    for (int16_t f : m.threshold_idx) {
      features.insert(f);
    }
    EXPECT_EQ(features.size(), r.distinct_features);
    EXPECT_EQ(*features.begin(), r.lowest_feature);
    EXPECT_EQ(*features.rbegin(), r.highest_feature);
    for (int f : r.required_features) EXPECT_TRUE(features.count(f)) << f;
    for (int f : r.forbidden_features) EXPECT_FALSE(features.count(f)) << f;
    for (float t : m.thresholds) EXPECT_TRUE(std::isfinite(t));
    for (float w : m.weights) {
      EXPECT_GE(w, -0.09f);
      EXPECT_LE(w, 0.15f);
    }
  }
}

TEST(XgbModelTest, FeaturesAModelNeverTestsChangeNothing) {
  for (uint32_t mode : {XgbModel::kGeneral, XgbModel::kSunlight}) {
    SCOPED_TRACE(mode);
    const XgbModelTables m = XgbModel::CompiledTables(mode);
    std::set<int> tested(m.threshold_idx.begin(), m.threshold_idx.end());
    std::vector<float> zeros(162, 0.0f);
    std::vector<float> untested = zeros;
    for (int f = 0; f < 162; f++) {
      if (!tested.count(f)) untested[f] = kNaN;
    }
    float a[3];
    float b[3];
    float c[3];
    XgbModel model(mode);
    model.Predict(zeros.data(), a, 3);
    model.Predict(zeros.data(), b, 3);
    model.Predict(untested.data(), c, 3);
    // All zeros give one triple, which sums to 1; NaN where the model never looks changes nothing.
    EXPECT_NEAR(a[0] + a[1] + a[2], 1.0f, 1e-6f);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(a[k], b[k]);
      EXPECT_EQ(a[k], c[k]);
    }
  }
}

}  // namespace
}  // namespace orv
