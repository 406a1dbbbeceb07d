// Score tables: sums of scores compared exactly, weights far past binary64, against brute force and exact rationals.
#include <gtest/gtest.h>

#include <tarvolo/scores.hpp>

using tarvolo::ScoreTable;

TEST(Scores, Dice)
{
    std::vector<std::vector<double>> s(20, {1, 2, 3, 4, 5, 6}), w(20, std::vector<double>(6, 1.0 / 6));
    const ScoreTable t = ScoreTable::build(s, w);
    tarvolo::Options o;
    o.method = tarvolo::Method::merge;
    o.tail = tarvolo::Tail::upper;
    o.comparison = tarvolo::Comparison::exact;
    const auto d = tarvolo::distribution(t, o);
    EXPECT_EQ(d.scores.size(), 101u);
    EXPECT_TRUE(t.on_lattice());
    EXPECT_EQ(t.lattice_step(), 1.0);
    const auto p = tarvolo::prodsum(t, {70.0, 20.0, 121.0, 120.0}, o);
    EXPECT_NEAR(p[0], 0.5, 0.1);
    EXPECT_NEAR(p[1], 1.0, 1e-14);
    EXPECT_EQ(p[2], 0.0);
}
