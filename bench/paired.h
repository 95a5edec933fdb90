// Side-by-side timing for the comparison benchmarks: the sides take turns
// round by round, in an order shuffled afresh each round (from a fixed seed,
// so runs repeat), so a load that comes and goes on the machine falls on all
// of them alike and no side always runs after the same one (a side that
// leaves the disk busy would slow its follower alone). Prints min, median
// and p90 per side and the ratio of each side to the first (the reference);
// a comparison may also judge by the ratios of single rounds (each side's
// time over the reference's in the same round).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tolvar::bench {

struct Side {
  std::string name;
  std::function<void()> run;
  double goal = 0;  // largest ratio of medians to the reference; 0 for none
  std::vector<double> ms{};
  // When set, the time of the run just done as the side counts it (up to
  // what the comparison is about), in place of the whole run's.
  std::function<double()> counted{};

  double Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
  double Median() const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  // The time nine rounds in ten stay within: how bad a loaded round gets.
  double P90() const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (v.size() * 9) / 10)];
  }
};

struct Comparison {
  std::string title;
  std::vector<Side> sides;  // sides[0] is the reference
  // Goals judged by the median of the rounds' own ratios rather than the
  // ratio of the medians, whose reference moves with load that a round's
  // two sides share.
  bool by_rounds = false;
};

// The ratio of each round's time of `s` to the reference's in that round,
// sorted.
inline std::vector<double> RoundRatios(const Side& s, const Side& ref) {
  std::vector<double> r;
  for (std::size_t i = 0; i < s.ms.size() && i < ref.ms.size(); ++i) {
    if (ref.ms[i] > 0) r.push_back(s.ms[i] / ref.ms[i]);
  }
  std::sort(r.begin(), r.end());
  return r;
}

// Runs every side once untimed (warm caches and files), then `rounds` timed
// rounds, and prints the table. Returns false when a side misses its goal.
inline bool RunPaired(Comparison& c, int rounds) {
  for (auto& s : c.sides) s.run();
  std::vector<std::size_t> order(c.sides.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 shuffle(20261216);
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (std::size_t k : order) {
      Side& s = c.sides[k];
      auto start = std::chrono::steady_clock::now();
      s.run();
      const double whole = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      s.ms.push_back(s.counted ? s.counted() : whole);
    }
  }
  const Side& ref = c.sides[0];
  std::printf("\n%s (%d alternating rounds)\n", c.title.c_str(), rounds);
  std::printf("  %-48s %9s %9s %9s %7s %8s %6s", "", "min ms", "median ms", "p90 ms", "min x", "median x", "p90 x");
  if (c.by_rounds) std::printf(" %15s", "rounds' x p10/50/90");
  std::printf("\n");
  bool met = true;
  for (const Side& s : c.sides) {
    double ratio = ref.Median() > 0 ? s.Median() / ref.Median() : 0;
    std::printf("  %-48s %9.2f %9.2f %9.2f %7.2f %8.2f %6.2f", s.name.c_str(), s.Min(), s.Median(), s.P90(),
                ref.Min() > 0 ? s.Min() / ref.Min() : 0, ratio, ref.P90() > 0 ? s.P90() / ref.P90() : 0);
    if (c.by_rounds) {
      const std::vector<double> r = RoundRatios(s, ref);
      auto at = [&r](std::size_t tenths) { return r.empty() ? 0 : r[std::min(r.size() - 1, r.size() * tenths / 10)]; };
      const double mid = r.empty() ? 0 : r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
      std::printf("   %5.2f %5.2f %5.2f", at(1), mid, at(9));
      ratio = mid;
    }
    if (s.goal > 0) {
      std::printf("  goal <= %.2fx: %s", s.goal, ratio <= s.goal ? "met" : "MISSED");
      met = met && ratio <= s.goal;
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  return met;
}

}  // namespace tolvar::bench
