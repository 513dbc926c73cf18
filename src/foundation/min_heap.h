// A binary min-heap kept in an Array, ordered by key(value), that breaks ties exactly as std::push_heap and
// std::pop_heap do with a greater-than comparison: searches and tree builds that take the first of equal keys come
// out the same as with the standard algorithms. Plain functions over the caller's array; one thread at a time.
//   min_heap_push(open, entry, [](const Entry &e) { return e.cost; });
//   const Entry best = min_heap_pop(open, [](const Entry &e) { return e.cost; });   // the array must not be empty
#pragma once

#include "foundation/array.h"

namespace ironfern {

namespace min_heap_detail {

template <class T, class Key> void sift_up(T *heap, u32 hole, const T &value, Key key)
{
    while (hole > 0) {
        const u32 parent = (hole - 1) / 2;
        if (!(key(value) < key(heap[parent])))
            break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = value;
}

} // namespace min_heap_detail

template <class T, class Key> void min_heap_push(Array<T> &heap, const T &value, Key key)
{
    heap.push_back(value);
    min_heap_detail::sift_up(heap.data(), heap.size() - 1, value, key);
}

template <class T, class Key> T min_heap_pop(Array<T> &heap, Key key)
{
    const T top = heap[0];
    const T last = heap.back();
    heap.pop_back();
    const u32 n = heap.size();
    if (n == 0)
        return top;
    T *h = heap.data();
    u32 hole = 0;
    u32 child = 2;
    while (child < n) {
        // The first child only when strictly smaller: ties go to the second. A subtraction rather than a branch,
        // which would guess wrong about half the time.
        child -= u32(key(h[child - 1]) < key(h[child]));
        h[hole] = h[child];
        hole = child;
        child = 2 * hole + 2;
    }
    if (child == n) {
        h[hole] = h[child - 1];
        hole = child - 1;
    }
    min_heap_detail::sift_up(h, hole, last, key);
    return top;
}

} // namespace ironfern
