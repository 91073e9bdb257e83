#pragma once

#include <cstddef>
#include <vector>

// Watches the program's allocations through its own global operator new
// (linked only into the test program that needs it): it can fail one large
// allocation on purpose and list the large ones made while it records.
namespace allocationwatch {

// The next allocation of at least `bytes` (on any thread) fails with
// std::bad_alloc; later ones are served again.
void failNextOfAtLeast(size_t bytes);

// Records every allocation of at least `bytes` until stopRecording().
void startRecording(size_t bytes);
// The sizes recorded, in order.
std::vector<size_t> stopRecording();

}  // namespace allocationwatch
