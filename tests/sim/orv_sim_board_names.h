// The names of the shipped boards, for tests that run on each of them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

// The folders of sim/boards/, sorted.
inline std::vector<std::string> SimBoardNames() {
  std::vector<std::string> boards;
  for (const auto& entry : std::filesystem::directory_iterator(ORV_SIM_BOARDS_DIR)) {
    if (entry.is_directory()) boards.push_back(entry.path().filename());
  }
  std::sort(boards.begin(), boards.end());
  return boards;
}

}  // namespace orv::test
