#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzString.h"

// A constant string is shared by copies on many threads at once: nothing of its block is
// counted or written, so no thread sees another's work (ThreadSanitizer checks this).
TEST(StringConstantThreads, CopiesOnManyThreadsShareOneBlock)
{
    static const CQzString* const kConstant = new CQzString(CQzString::MakeConstant("branch"));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                CQzString copy(*kConstant);
                CQzString assigned;
                assigned = copy;
                if (copy.GetPointer() != kConstant->GetPointer() ||
                    std::u16string(assigned.GetWide()) != u"branch")
                    ++mismatches[t];
                copy += "x"; // a write gives the copy its own block
                if (copy != "branchx" || *kConstant != "branch")
                    ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
