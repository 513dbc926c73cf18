// The resource manager's ten description caches: four state caches keyed by the whole Direct3D description (bucket
// from MurmurHash2 of all its bytes, equal when every byte is, padding included) holding the one state object made
// for it, and six shader caches keyed by a copy of the bytecode holding the shader and its reference count. The
// manager owns them and every entry: state objects live until the manager goes, a shader until its last release.
// No lock of their own: the manager takes its critical section around every lookup, insertion and removal.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/murmur_hash.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/owned_interface.h"

#include <cstring>

namespace ironfern {

template <class Desc> struct DescriptionLookup;

// A stored description keeps its bucket hash: a chain walk compares hashes first and memcmps the bytes (up to 264)
// only on an equal hash, and a rehash never hashes a description again. Made from a lookup by find_or_insert.
template <class Desc> struct HashedDescription {
    HashedDescription(const DescriptionLookup<Desc> &key) : desc(*key.desc), hash(key.hash) {}
    Desc desc;
    u32 hash;
};

// What a lookup takes: the caller's description and its hash, made once by description_lookup().
template <class Desc> struct DescriptionLookup {
    const Desc *desc;
    u32 hash;
};

// murmur_hash_64 (MurmurHash64A) of exactly Size bytes, bit for bit, unrolled at compile time: with the length known
// there is no loop to run, and the multiply chain that is most of a lookup is all that is left.
template <u32 Size> [[gnu::always_inline]] inline u64 murmur_hash_64_fixed(const void *data, u64 seed)
{
    static_assert(Size < 0x80000000u);
    const u8 *p = static_cast<const u8 *>(data);
    u64 h = seed ^ (u64(Size) * MURMUR_M_64);
#pragma GCC unroll 64
    for (u32 i = 0; i < Size / 8; ++i) {
        u64 k;
        std::memcpy(&k, p + 8 * i, 8);
        k *= MURMUR_M_64;
        k ^= k >> 47;
        k *= MURMUR_M_64;
        h ^= k;
        h *= MURMUR_M_64;
    }
    if constexpr (Size % 8 != 0) {
        const u8 *tail = p + Size / 8 * 8;
        for (u32 i = 0; i < Size % 8; ++i)
            h ^= u64(tail[i]) << (8 * i);
        h *= MURMUR_M_64;
    }
    h ^= h >> 47;
    h *= MURMUR_M_64;
    h ^= h >> 47;
    return h;
}

// The 64-bit MurmurHash2 takes eight bytes a step where the 32-bit one takes four: descriptions run to 264 bytes and
// a lookup is mostly hashing. Every byte counts, padding included.
template <class Desc> DescriptionLookup<Desc> description_lookup(const Desc &desc)
{
    return {&desc, u32(murmur_hash_64_fixed<u32(sizeof(Desc))>(&desc, 0))};
}

template <class Desc> struct DescriptionKeyHash {
    static u32 hash(const HashedDescription<Desc> &stored) { return stored.hash; }
    static u32 hash(const DescriptionLookup<Desc> &key) { return key.hash; }
    static bool equal(const HashedDescription<Desc> &stored, const DescriptionLookup<Desc> &key)
    {
        return stored.hash == key.hash && same_bytes(&stored.desc, key.desc);
    }
    // Branch-free over fixed-size words (every description size is a multiple of 4), which the compiler unrolls and
    // vectorises; a library memcmp finds the first difference, which an equality test does not need.
    static bool same_bytes(const Desc *a, const Desc *b)
    {
        static_assert(sizeof(Desc) % 4 == 0);
        u32 difference = 0;
        for (u32 i = 0; i < sizeof(Desc); i += 4) {
            u32 x, y;
            std::memcpy(&x, reinterpret_cast<const u8 *>(a) + i, 4);
            std::memcpy(&y, reinterpret_cast<const u8 *>(b) + i, 4);
            difference |= x ^ y;
        }
        return difference == 0;
    }
};

template <class Desc> struct HashKeyArg<HashedDescription<Desc>> {
    using type = DescriptionLookup<Desc>;
};

// The value is owned by the cache (one reference, released when the manager goes).
template <class Desc, class State>
using StateCache = HashMap<HashedDescription<Desc>, State *, DescriptionKeyHash<Desc>>;

// A stored key owns its bytes (from the manager's allocator); a lookup key points at the caller's.
struct ShaderBytes {
    const u8 *bytes;
    u32 size;
};

struct ShaderBytesHash {
    static u32 hash(const ShaderBytes &key) { return murmur_hash_32(key.bytes, i32(key.size), 0); }
    static bool equal(const ShaderBytes &stored, const ShaderBytes &key)
    {
        return stored.size == key.size && (key.size == 0 || std::memcmp(stored.bytes, key.bytes, key.size) == 0);
    }
};

template <class Shader> struct ShaderCacheEntry {
    OwnedInterface<Shader> *shader = nullptr; // from the manager's allocator
    u64 references = 0;
};

template <class Shader> using ShaderCache = HashMap<ShaderBytes, ShaderCacheEntry<Shader>, ShaderBytesHash>;

struct D3DDescriptionCaches {
    explicit D3DDescriptionCaches(Allocator &allocator)
        : rasterizer_states(allocator), depth_stencil_states(allocator), blend_states(allocator),
          sampler_states(allocator), vertex_shaders(allocator), hull_shaders(allocator), domain_shaders(allocator),
          geometry_shaders(allocator), pixel_shaders(allocator), compute_shaders(allocator)
    {}
    // Releases every state object and every shader still referenced, and frees the keys and holders.
    ~D3DDescriptionCaches();
    D3DDescriptionCaches(const D3DDescriptionCaches &) = delete;
    D3DDescriptionCaches &operator=(const D3DDescriptionCaches &) = delete;

    StateCache<D3D11_RASTERIZER_DESC, ID3D11RasterizerState> rasterizer_states;
    StateCache<D3D11_DEPTH_STENCIL_DESC, ID3D11DepthStencilState> depth_stencil_states;
    StateCache<D3D11_BLEND_DESC, ID3D11BlendState> blend_states;
    StateCache<D3D11_SAMPLER_DESC, ID3D11SamplerState> sampler_states;
    ShaderCache<ID3D11VertexShader> vertex_shaders;
    ShaderCache<ID3D11HullShader> hull_shaders;
    ShaderCache<ID3D11DomainShader> domain_shaders;
    ShaderCache<ID3D11GeometryShader> geometry_shaders;
    ShaderCache<ID3D11PixelShader> pixel_shaders;
    ShaderCache<ID3D11ComputeShader> compute_shaders;
};

} // namespace ironfern
