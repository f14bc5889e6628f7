// What the benchmark programs share: the figures they keep by item name, a Google Benchmark
// reporter that collects them, and the interleaved run that measures the same items again in
// turns, so that load from other processes on a shared machine falls on all of them alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorlen::bench
{

/** Nanoseconds per call, and an item's own count per call (notifications, parameter changes),
    by item name. */
struct Figures
{
    std::map<std::string, double> ns, counts;

    /** The time per call, or -1 when the item was not measured. */
    double get (const std::string& name) const
    {
        const auto f = ns.find (name);
        return f != ns.end() ? f->second : -1.0;
    }

    double countOf (const std::string& name) const
    {
        const auto f = counts.find (name);
        return f != counts.end() ? f->second : 0.0;
    }
};

/** Prints Google Benchmark's usual table and keeps each item's CPU time per iteration, the
    fastest of its repetitions, with the named counter of that repetition. */
class CollectingReporter final : public benchmark::ConsoleReporter
{
public:
    explicit CollectingReporter (std::string countCounterName) : counterName (std::move (countCounterName)) {}

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;

            const auto name = run.run_name.function_name;
            const double ns = run.GetAdjustedCPUTime();   // the items use nanoseconds
            const double known = figures.get (name);

            if (known < 0.0 || ns < known)
            {
                figures.ns[name] = ns;
                const auto counter = run.counters.find (counterName);
                figures.counts[name] = counter != run.counters.end() ? counter->second.value : 0.0;
            }
        }
    }

    Figures figures;

private:
    std::string counterName;
};

/** The same items measured again, interleaved: each round times one batch of every item in
    turn (a batch is a few calls, some tens of microseconds), and an item's figure is a low
    quantile of its batch times. Load from other processes then falls on all items alike, and
    batches that were preempted drop out. */
class InterleavedRun
{
public:
    /** `count`, if given, returns the item's running total of whatever it counts; the figure
        is its increase per call over the run. */
    void add (std::string name, int callsPerBatch, std::function<void()> call, std::function<long()> count = {})
    {
        items.push_back ({ std::move (name), std::max (1, callsPerBatch), std::move (call), std::move (count), {}, 0, 0 });
    }

    /** Runs the rounds; each item's time per call is the given quantile of its batch times
        (0 takes the fastest batch). */
    Figures run (int rounds, double quantile)
    {
        using Clock = std::chrono::steady_clock;

        for (auto& item : items)
        {
            item.samples.reserve ((size_t) rounds);
            item.countBefore = item.count ? item.count() : 0;
        }

        for (int round = 0; round < rounds; ++round)
        {
            for (auto& item : items)
            {
                const auto start = Clock::now();

                for (int k = 0; k < item.callsPerBatch; ++k)
                    item.call();

                const auto end = Clock::now();
                item.samples.push_back (std::chrono::duration<double, std::nano> (end - start).count() / item.callsPerBatch);
                item.calls += item.callsPerBatch;
            }
        }

        Figures figures;

        for (auto& item : items)
        {
            if (item.samples.empty())
                continue;

            auto sorted = item.samples;
            std::sort (sorted.begin(), sorted.end());
            const auto index = std::min (sorted.size() - 1, (size_t) (quantile * (double) sorted.size()));
            figures.ns[item.name] = sorted[index];
            figures.counts[item.name] = item.count ? (double) (item.count() - item.countBefore) / (double) item.calls : 0.0;
        }

        return figures;
    }

private:
    struct Item
    {
        std::string name;
        int callsPerBatch;
        std::function<void()> call;
        std::function<long()> count;
        std::vector<double> samples;
        long countBefore;
        long calls;
    };

    std::vector<Item> items;
};

/** Takes "--<name>=N" out of the command line, before Google Benchmark sees it, and returns N
    (at least 0), or the default when the option is absent. */
inline int takeCountOption (int& argc, char** argv, const std::string& name, int defaultValue)
{
    const auto prefix = "--" + name + "=";
    int value = defaultValue;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp (argv[i], prefix.c_str(), prefix.size()) != 0)
            continue;

        value = std::max (0, std::atoi (argv[i] + prefix.size()));

        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];

        --argc;
        --i;
    }

    return value;
}

/** Weighted least squares of t(B) = fixed + perFrame x B over the measured block sizes, with
    weights 1 / t^2 (relative errors), so that the small blocks, where the fixed cost shows,
    are not drowned by the large. */
struct BlockCostFit
{
    double fixed = -1.0, perFrame = -1.0;
    int points = 0;

    static BlockCostFit of (const std::vector<std::pair<int, double>>& blockTimes)
    {
        double sw = 0, swx = 0, swy = 0, swxx = 0, swxy = 0;
        BlockCostFit fit;

        for (const auto& [block, t] : blockTimes)
        {
            if (t <= 0.0)
                continue;

            const double w = 1.0 / (t * t);
            sw += w; swx += w * block; swy += w * t; swxx += w * block * block; swxy += w * block * t;
            ++fit.points;
        }

        if (fit.points >= 2)
        {
            fit.perFrame = (sw * swxy - swx * swy) / (sw * swxx - swx * swx);
            fit.fixed = (swy - fit.perFrame * swx) / sw;
        }

        return fit;
    }

    bool valid() const noexcept { return points >= 2; }
};

} // namespace quorlen::bench
