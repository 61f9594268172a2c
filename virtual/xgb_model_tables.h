// The two compiled ensembles of the ear gesture classifier, in the layout XgbModel reads
// (virtual/xgb_model.h): per model 120 trees, tree t adding to class t mod 3 (0 neither, 1 to
// ear, 2 from ear). Their contents live in one data source, virtual/xgb_model_tables.cpp, which
// trained tables of these sizes replace as a whole.
#pragma once

#include <cstdint>

namespace orv {

namespace XgbModelGeneral {
inline constexpr int kTrees = 120;
inline constexpr int kNodes = 760;
inline constexpr int kLeaves = 880;
extern const int16_t XgbTreeRootIdx[kTrees];
extern const int16_t XgbThresholdIdx[kNodes];
extern const float XgbThresholds[kNodes];
extern const int16_t XgbTreeLeftIdx[kNodes];
extern const int16_t XgbTreeRightIdx[kNodes];
extern const float XgbWeights[kLeaves];
}  // namespace XgbModelGeneral

// Chosen while the light sensor reports sunlight; it never tests the proximity features.
namespace XgbModelSunlight {
inline constexpr int kTrees = 120;
inline constexpr int kNodes = 457;
inline constexpr int kLeaves = 577;
extern const int16_t XgbTreeRootIdx[kTrees];
extern const int16_t XgbThresholdIdx[kNodes];
extern const float XgbThresholds[kNodes];
extern const int16_t XgbTreeLeftIdx[kNodes];
extern const int16_t XgbTreeRightIdx[kNodes];
extern const float XgbWeights[kLeaves];
}  // namespace XgbModelSunlight

}  // namespace orv
