// A multi-class gradient-boosted tree ensemble over a float feature vector: tree t adds its leaf
// weight to class t mod C, and a softmax turns the class margins into probabilities. The trees
// are constant tables compiled into the system (virtual/xgb_model_tables.h); the ear gesture
// detector builds one model per classification.
#pragma once

#include <cstdint>
#include <span>

namespace orv {

// The six tables of one ensemble. Internal nodes are numbered from 0 across all trees; a child
// above 0 names an internal node, a child of 0 or below the leaf -child.
struct XgbModelTables {
  std::span<const int16_t> tree_root_idx;  // per tree: its root, an internal node
  std::span<const int16_t> threshold_idx;  // per internal node: the feature it tests
  std::span<const float> thresholds;       // per internal node
  std::span<const int16_t> left_idx;       // per internal node: feature <= threshold, or NaN
  std::span<const int16_t> right_idx;      // per internal node: feature > threshold
  std::span<const float> weights;          // per leaf
};

// Built on the stack and evaluated on one thread; reads constant tables only.
class XgbModel {
 public:
  enum Mode : uint32_t {
    kGeneral = 0,
    kSunlight = 1,  // chosen when the light sensor reports sunlight
  };

  // The compiled tables of `mode`; a model without tables for any other mode.
  explicit XgbModel(uint32_t mode);
  // A model over tables the caller keeps alive.
  explicit XgbModel(const XgbModelTables& tables) : tables_(tables) {}

  // The compiled tables of a mode, or empty ones for an unknown mode.
  static XgbModelTables CompiledTables(uint32_t mode);

  // Writes one probability per class (classes >= 1) into `out`. A feature compares with its
  // threshold in single precision and strictly: equality and NaN go left. No maximum is
  // subtracted before the softmax. `features` holds every index the tables test.
  void Predict(const float* features, float* out, int classes) const;

  bool has_tables() const { return !tables_.tree_root_idx.empty(); }
  int16_t trees() const { return static_cast<int16_t>(tables_.tree_root_idx.size()); }

 private:
  XgbModelTables tables_;
};

}  // namespace orv
