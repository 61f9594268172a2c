/*
 * Scores a feature vector by walking each tree from root to leaf and normalising the per-class
 * sums; the tables are picked once, at construction, and Predict keeps no state between calls.
 */
#include "virtual/xgb_model.h"

#include <cmath>

#include "virtual/xgb_model_tables.h"

namespace orv {

XgbModel::XgbModel(uint32_t mode) : tables_(CompiledTables(mode)) {}

XgbModelTables XgbModel::CompiledTables(uint32_t mode) {
  switch (mode) {
    case kGeneral:
      return {XgbModelGeneral::XgbTreeRootIdx, XgbModelGeneral::XgbThresholdIdx, XgbModelGeneral::XgbThresholds,
              XgbModelGeneral::XgbTreeLeftIdx, XgbModelGeneral::XgbTreeRightIdx, XgbModelGeneral::XgbWeights};
    case kSunlight:
      return {XgbModelSunlight::XgbTreeRootIdx, XgbModelSunlight::XgbThresholdIdx, XgbModelSunlight::XgbThresholds,
              XgbModelSunlight::XgbTreeLeftIdx, XgbModelSunlight::XgbTreeRightIdx, XgbModelSunlight::XgbWeights};
    default:
      // Empty spans leave Predict no trees to walk: all margins stay 0, so 3 classes get 1/3 each.
      return {};
  }
}

void XgbModel::Predict(const float* features, float* out, int classes) const {
  for (int c = 0; c < classes; c++) {
    out[c] = 0.0f;
  }
  const size_t trees = tables_.tree_root_idx.size();
  for (size_t t = 0; t < trees; t++) {
    int node = tables_.tree_root_idx[t];
    // The body runs before the check because a root may be node 0, which the check would take for
    // a leaf. A child of -5 ends the walk at weights[5], a child of 0 at weights[0].
    do {
      float x = features[tables_.threshold_idx[node]];
      node = x > tables_.thresholds[node] ? tables_.right_idx[node] : tables_.left_idx[node];
    } while (node > 0);
    out[t % static_cast<size_t>(classes)] += tables_.weights[-node];
  }
  float sum = 0.0f;
  for (int c = 0; c < classes; c++) {
    out[c] = std::exp(out[c]);
    sum += out[c];
  }
  for (int c = 0; c < classes; c++) {
    out[c] /= sum;
  }
}

}  // namespace orv
