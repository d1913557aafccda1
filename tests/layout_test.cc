// The folders of src/ form layers: reading every #include, the graph of
// folders has no cycle, and no production code reaches into test support.
//
// A folder is the directory of a file below src/ ("jobengine",
// "cmd/zavikctl", "backend/testing"). Test support is src/testing and every
// folder named "testing": it may use anything and is left out of the graph;
// a package's own tests (*_test.cc) count as the package's, since they move
// with it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kSrc = fs::path(ZAVIK_SOURCE_DIR) / "src";

using Graph = std::map<std::string, std::set<std::string>>;

bool isTestSupport(const std::string& folder) {
  return folder == "testing" || folder.ends_with("/testing");
}

bool isTest(const fs::path& file) { return file.stem().string().ends_with("_test"); }

// The project headers a file includes, as paths below src/.
std::vector<std::string> includes(const fs::path& file) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kInclude) && fs::exists(kSrc / m[1].str())) {
      out.push_back(m[1].str());
    }
  }
  return out;
}

std::string folderOf(const fs::path& relative) { return relative.parent_path().generic_string(); }

struct Layout {
  Graph graph;                      // folder -> folders it includes from
  std::vector<std::string> misuse;  // production files that include test support
};

Layout readLayout() {
  Layout layout;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cc")) {
      continue;
    }
    const fs::path relative = path.lexically_relative(kSrc);
    const std::string from = folderOf(relative);
    if (from.empty() || isTestSupport(from)) continue;
    layout.graph[from];
    for (const std::string& header : includes(path)) {
      const std::string to = folderOf(header);
      if (isTestSupport(to)) {
        if (!isTest(path)) layout.misuse.push_back(relative.generic_string() + " -> " + header);
        continue;
      }
      if (to != from) layout.graph[from].insert(to);
    }
  }
  return layout;
}

// One cycle of the graph as "a -> b -> a", or "" when there is none.
std::string findCycle(const Graph& graph) {
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::string cycle;
  auto visit = [&](auto&& self, const std::string& node) -> bool {
    state[node] = 1;
    path.push_back(node);
    auto it = graph.find(node);
    if (it != graph.end()) {
      for (const std::string& next : it->second) {
        if (state[next] == 1) {
          auto start = std::find(path.begin(), path.end(), next);
          for (auto p = start; p != path.end(); ++p) cycle += *p + " -> ";
          cycle += next;
          return true;
        }
        if (state[next] == 0 && self(self, next)) return true;
      }
    }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  for (const auto& [node, _] : graph) {
    if (state[node] == 0 && visit(visit, node)) return cycle;
  }
  return "";
}

TEST(LayoutTest, FoldersFormNoCycle) {
  Layout layout = readLayout();
  ASSERT_TRUE(layout.graph.contains("http")) << "no sources found under " << kSrc;
  EXPECT_EQ(findCycle(layout.graph), "");
}

TEST(LayoutTest, ProductionCodeLeavesTestSupportAlone) {
  EXPECT_EQ(readLayout().misuse, std::vector<std::string>{});
}

TEST(LayoutTest, TransportKnowsNothingOfTheNode) {
  Layout layout = readLayout();
  EXPECT_EQ(layout.graph["http"], (std::set<std::string>{"base"}));
}

// The check itself: a cycle of three folders is found and named.
TEST(LayoutTest, FindsACycle) {
  Graph g{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}};
  EXPECT_EQ(findCycle(g), "a -> b -> c -> a");
  g["c"].clear();
  EXPECT_EQ(findCycle(g), "");
}

}  // namespace
