// The Direct3D 11 data the render device is written against: scalar types, result codes, enumerations and the
// creation descriptions, with the API's names, layouts and numbers, because the engine's data carries those numbers
// unchanged into the descriptions. Only what the render device calls is declared. Plain data: any thread, no
// ownership. LONG/UINT/BOOL are 32-bit and WCHAR is UTF-16 as on the original platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ironfern {

using UINT = std::uint32_t;
using INT = std::int32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using FLOAT = float;
using UINT8 = std::uint8_t;
using UINT64 = std::uint64_t;
using SIZE_T = std::size_t;
using WCHAR = char16_t;
using LPCSTR = const char *;
using BYTE = std::uint8_t;
using HRESULT = std::int32_t;

// The codes are written as unsigned hex and cast to the signed HRESULT, so a set top bit makes the
// value negative: 0x80004005 becomes -2147467259. The sign alone separates failure from success.
constexpr HRESULT S_OK = 0;
// A success code despite its name: the value is 1, so SUCCEEDED accepts it. Code that must tell it
// from S_OK, such as polling a query that has no answer yet, has to compare with S_OK exactly.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// A call the object or context kind may not make (a read-back on a deferred context, a resize with buffers held).
constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
// Negative, so FAILED reports it, yet it only means that the resource is still in use and the call
// can be repeated later.
constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000Au);
// The top bit is clear, so this counts as success. It differs from DXGI_ERROR_INVALID_CALL in that
// bit alone: 0x087A0001 against 0x887A0001.
constexpr HRESULT DXGI_STATUS_OCCLUDED = static_cast<HRESULT>(0x087A0001u);

// Zero and every positive code pass, so this is a wider test than hr == S_OK.
constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

// Holds edges, not a size, with right and bottom just outside the area. A desktop at x 1920 that
// is 1280 wide has left 1920 and right 3200.
struct RECT {
    LONG left, top, right, bottom;
};

// The numbers grow with capability, so levels can be compared with < and >=. The top hex digit is
// the major version and the next one the minor: 0xa100 is 10.1.
enum D3D_FEATURE_LEVEL : UINT {
    D3D_FEATURE_LEVEL_9_1 = 0x9100,
    D3D_FEATURE_LEVEL_9_2 = 0x9200,
    D3D_FEATURE_LEVEL_9_3 = 0x9300,
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

// Device creation expects UNKNOWN when the caller passes an adapter of its own, and HARDWARE when
// it passes null and wants the default adapter.
enum D3D_DRIVER_TYPE : UINT {
    D3D_DRIVER_TYPE_UNKNOWN = 0,
    D3D_DRIVER_TYPE_HARDWARE = 1,
};

constexpr UINT D3D11_SDK_VERSION = 7;
constexpr UINT D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
constexpr UINT D3D11_CREATE_DEVICE_DEBUG = 0x2;

// Every enumerator has its number written out because the list has gaps: 12 is followed by 14.
// Adding a format must not renumber the others, since stored data holds these values. A TYPELESS
// entry fixes only the bit layout of its family; the views made on the resource choose how the
// bits are read.
enum DXGI_FORMAT : UINT {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R32G32B32A32_TYPELESS = 1,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R32G32B32A32_UINT = 3,
    DXGI_FORMAT_R32G32B32A32_SINT = 4,
    DXGI_FORMAT_R32G32B32_TYPELESS = 5,
    DXGI_FORMAT_R32G32B32_FLOAT = 6,
    DXGI_FORMAT_R32G32B32_UINT = 7,
    DXGI_FORMAT_R32G32B32_SINT = 8,
    DXGI_FORMAT_R16G16B16A16_TYPELESS = 9,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_R16G16B16A16_UNORM = 11,
    DXGI_FORMAT_R16G16B16A16_UINT = 12,
    DXGI_FORMAT_R16G16B16A16_SINT = 14,
    DXGI_FORMAT_R32G32_TYPELESS = 15,
    DXGI_FORMAT_R32G32_FLOAT = 16,
    DXGI_FORMAT_R32G32_UINT = 17,
    DXGI_FORMAT_R32G32_SINT = 18,
    DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
    DXGI_FORMAT_R8G8B8A8_UINT = 30,
    DXGI_FORMAT_R8G8B8A8_SINT = 32,
    DXGI_FORMAT_R16G16_TYPELESS = 33,
    DXGI_FORMAT_R16G16_FLOAT = 34,
    DXGI_FORMAT_R16G16_UNORM = 35,
    DXGI_FORMAT_R16G16_SINT = 38,
    DXGI_FORMAT_R32_TYPELESS = 39,
    DXGI_FORMAT_R32_FLOAT = 41,
    DXGI_FORMAT_R32_UINT = 42,
    DXGI_FORMAT_R32_SINT = 43,
    // One depth texture needs three formats: the resource is created as 44, its depth view uses
    // 45, and a shader view that reads the depth uses 46. The 16-bit family works alike with 53,
    // 55 and 56.
    DXGI_FORMAT_R24G8_TYPELESS = 44,
    DXGI_FORMAT_D24_UNORM_S8_UINT = 45,
    DXGI_FORMAT_R24_UNORM_X8_TYPELESS = 46,
    DXGI_FORMAT_R8G8_TYPELESS = 48,
    DXGI_FORMAT_R8G8_UNORM = 49,
    DXGI_FORMAT_R16_TYPELESS = 53,
    DXGI_FORMAT_R16_FLOAT = 54,
    DXGI_FORMAT_D16_UNORM = 55,
    DXGI_FORMAT_R16_UNORM = 56,
    DXGI_FORMAT_R16_UINT = 57,
    DXGI_FORMAT_R16_SINT = 59,
    DXGI_FORMAT_R8_TYPELESS = 60,
    DXGI_FORMAT_R8_UNORM = 61,
    // The BC formats store blocks of 4 x 4 texels, so a row pitch covers a row of blocks. BC1 and
    // BC4 take 8 bytes per block, BC2, BC3 and BC5 take 16: a BC1 level 256 texels wide has 64
    // blocks, or 512 bytes, per row.
    DXGI_FORMAT_BC1_TYPELESS = 70,
    DXGI_FORMAT_BC1_UNORM = 71,
    DXGI_FORMAT_BC1_UNORM_SRGB = 72,
    DXGI_FORMAT_BC2_TYPELESS = 73,
    DXGI_FORMAT_BC2_UNORM = 74,
    DXGI_FORMAT_BC2_UNORM_SRGB = 75,
    DXGI_FORMAT_BC3_TYPELESS = 76,
    DXGI_FORMAT_BC3_UNORM = 77,
    DXGI_FORMAT_BC3_UNORM_SRGB = 78,
    DXGI_FORMAT_BC4_TYPELESS = 79,
    DXGI_FORMAT_BC4_UNORM = 80,
    DXGI_FORMAT_BC5_TYPELESS = 82,
    DXGI_FORMAT_BC5_UNORM = 83,
};

// A texture without multisampling has Count 1 and Quality 0; a zeroed structure is not a valid
// description.
struct DXGI_SAMPLE_DESC {
    UINT Count;
    UINT Quality;
};

// Consecutive values, not bits: a resource has exactly one usage, and it limits which bind and CPU
// access flags may go with it.
enum D3D11_USAGE : UINT {
    D3D11_USAGE_DEFAULT = 0,
    D3D11_USAGE_IMMUTABLE = 1,
    D3D11_USAGE_DYNAMIC = 2,
    D3D11_USAGE_STAGING = 3,
};

// Bits that may be combined. Or-ing two enumerators gives a plain integer, which is why the
// descriptions store BindFlags as UINT. CONSTANT_BUFFER is the exception that the API does not let
// stand beside another bind flag.
enum D3D11_BIND_FLAG : UINT {
    D3D11_BIND_VERTEX_BUFFER = 0x1,
    D3D11_BIND_INDEX_BUFFER = 0x2,
    D3D11_BIND_CONSTANT_BUFFER = 0x4,
    D3D11_BIND_SHADER_RESOURCE = 0x8,
    D3D11_BIND_STREAM_OUTPUT = 0x10,
    D3D11_BIND_RENDER_TARGET = 0x20,
    D3D11_BIND_DEPTH_STENCIL = 0x40,
    D3D11_BIND_UNORDERED_ACCESS = 0x80,
};

enum D3D11_CPU_ACCESS_FLAG : UINT {
    D3D11_CPU_ACCESS_WRITE = 0x10000,
    D3D11_CPU_ACCESS_READ = 0x20000,
};

enum D3D11_RESOURCE_MISC_FLAG : UINT {
    D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
    D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4,
    D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS = 0x20,
    D3D11_RESOURCE_MISC_BUFFER_STRUCTURED = 0x40,
};

// StructureByteStride matters only with D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, and ByteWidth must
// then be a multiple of it.
struct D3D11_BUFFER_DESC {
    UINT ByteWidth;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
    UINT StructureByteStride;
};

struct D3D11_TEXTURE1D_DESC {
    UINT Width;
    UINT MipLevels;
    UINT ArraySize;
    DXGI_FORMAT Format;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};

struct D3D11_TEXTURE2D_DESC {
    UINT Width;
    UINT Height;
    // Zero asks for the full chain down to 1 x 1. A 1024 x 512 texture then gets 11 levels,
    // because the larger side decides.
    UINT MipLevels;
    // For a cube texture this counts faces, so one cube is 6 and two cubes are 12.
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};

// Has no ArraySize, as volume textures cannot be arrays. Depth halves from one mip level to the
// next, while the slice count of an array stays the same.
struct D3D11_TEXTURE3D_DESC {
    UINT Width;
    UINT Height;
    UINT Depth;
    UINT MipLevels;
    DXGI_FORMAT Format;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};

// One entry describes one subresource, that is one mip level of one array slice. The pitches are
// distances in bytes: SysMemPitch between rows, SysMemSlicePitch between depth slices, the latter
// used for volume textures only.
struct D3D11_SUBRESOURCE_DATA {
    const void *pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
};

// Half open like RECT: right, bottom and back are excluded, so equal edges make an empty box. For
// a buffer, left and right are byte offsets and the other axes run from 0 to 1.
struct D3D11_BOX {
    UINT left, top, front, right, bottom, back;
};

enum D3D11_RESOURCE_DIMENSION : UINT {
    D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
    D3D11_RESOURCE_DIMENSION_BUFFER = 1,
    D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
    D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
    D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

// Names the union member in use in the view description. The numbering differs between view kinds,
// so a value must not be cast from one enumeration to another: TEXTURE2D is 4 here but 3 for depth
// views.
enum D3D11_SRV_DIMENSION : UINT {
    D3D11_SRV_DIMENSION_UNKNOWN = 0,
    D3D11_SRV_DIMENSION_BUFFER = 1,
    D3D11_SRV_DIMENSION_TEXTURE1D = 2,
    D3D11_SRV_DIMENSION_TEXTURE1DARRAY = 3,
    D3D11_SRV_DIMENSION_TEXTURE2D = 4,
    D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_SRV_DIMENSION_TEXTURE2DMS = 6,
    D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY = 7,
    D3D11_SRV_DIMENSION_TEXTURE3D = 8,
    D3D11_SRV_DIMENSION_TEXTURECUBE = 9,
    D3D11_SRV_DIMENSION_TEXTURECUBEARRAY = 10,
    D3D11_SRV_DIMENSION_BUFFEREX = 11,
};

enum D3D11_RTV_DIMENSION : UINT {
    D3D11_RTV_DIMENSION_UNKNOWN = 0,
    D3D11_RTV_DIMENSION_BUFFER = 1,
    D3D11_RTV_DIMENSION_TEXTURE1D = 2,
    D3D11_RTV_DIMENSION_TEXTURE1DARRAY = 3,
    D3D11_RTV_DIMENSION_TEXTURE2D = 4,
    D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_RTV_DIMENSION_TEXTURE2DMS = 6,
    D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY = 7,
    D3D11_RTV_DIMENSION_TEXTURE3D = 8,
};

// There is no buffer entry, so each texture value is one lower than its render target counterpart.
enum D3D11_DSV_DIMENSION : UINT {
    D3D11_DSV_DIMENSION_UNKNOWN = 0,
    D3D11_DSV_DIMENSION_TEXTURE1D = 1,
    D3D11_DSV_DIMENSION_TEXTURE1DARRAY = 2,
    D3D11_DSV_DIMENSION_TEXTURE2D = 3,
    D3D11_DSV_DIMENSION_TEXTURE2DARRAY = 4,
    D3D11_DSV_DIMENSION_TEXTURE2DMS = 5,
    D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY = 6,
};

// TEXTURE3D keeps the value 8 that it has for the other colour views; 6 and 7 stay free because
// there are no multisampled entries here.
enum D3D11_UAV_DIMENSION : UINT {
    D3D11_UAV_DIMENSION_UNKNOWN = 0,
    D3D11_UAV_DIMENSION_BUFFER = 1,
    D3D11_UAV_DIMENSION_TEXTURE1D = 2,
    D3D11_UAV_DIMENSION_TEXTURE1DARRAY = 3,
    D3D11_UAV_DIMENSION_TEXTURE2D = 4,
    D3D11_UAV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_UAV_DIMENSION_TEXTURE3D = 8,
};

// Both fields count elements, not bytes: with 16-byte elements, FirstElement 4 starts at byte 64.
struct D3D11_BUFFER_SRV {
    UINT FirstElement; // also ElementOffset
    UINT NumElements;  // also ElementWidth
};
struct D3D11_BUFFEREX_SRV {
    UINT FirstElement;
    UINT NumElements;
    UINT Flags;
};
// The range starts at MostDetailedMip and covers MipLevels levels. A MipLevels of 0xffffffff takes
// all levels from there to the smallest.
struct D3D11_TEX1D_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
};
struct D3D11_TEX1D_ARRAY_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX2D_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
};
struct D3D11_TEX2D_ARRAY_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT FirstArraySlice;
    UINT ArraySize;
};
// A multisampled texture has a single mip level, so there is nothing to choose; the dummy field
// gives the union member some content.
struct D3D11_TEX2DMS_SRV {
    UINT UnusedField_NothingToDefine;
};
struct D3D11_TEX2DMS_ARRAY_SRV {
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX3D_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
};
struct D3D11_TEXCUBE_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
};
// The two array fields use different units: the start counts faces, the length counts cubes.
// First2DArrayFace 12 with NumCubes 3 covers faces 12 to 29.
struct D3D11_TEXCUBE_ARRAY_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT First2DArrayFace;
    UINT NumCubes;
};

// ViewDimension tells which union member is valid. The largest members hold four UINTs, so the
// size is 24 bytes. The smaller ones leave the remaining bytes untouched, so a description that is
// to be compared by its bytes has to be zeroed before it is filled.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_SRV_DIMENSION ViewDimension;
    union {
        D3D11_BUFFER_SRV Buffer;
        D3D11_TEX1D_SRV Texture1D;
        D3D11_TEX1D_ARRAY_SRV Texture1DArray;
        D3D11_TEX2D_SRV Texture2D;
        D3D11_TEX2D_ARRAY_SRV Texture2DArray;
        D3D11_TEX2DMS_SRV Texture2DMS;
        D3D11_TEX2DMS_ARRAY_SRV Texture2DMSArray;
        D3D11_TEX3D_SRV Texture3D;
        D3D11_TEXCUBE_SRV TextureCube;
        D3D11_TEXCUBE_ARRAY_SRV TextureCubeArray;
        D3D11_BUFFEREX_SRV BufferEx;
    };
};

struct D3D11_BUFFER_RTV {
    UINT FirstElement;
    UINT NumElements;
};
// Render target views carry one MipSlice and no level count, because a view writes to a single
// level.
struct D3D11_TEX1D_RTV {
    UINT MipSlice;
};
struct D3D11_TEX1D_ARRAY_RTV {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX2D_RTV {
    UINT MipSlice;
};
struct D3D11_TEX2D_ARRAY_RTV {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX2DMS_RTV {
    UINT UnusedField_NothingToDefine;
};
struct D3D11_TEX2DMS_ARRAY_RTV {
    UINT FirstArraySlice;
    UINT ArraySize;
};
// FirstWSlice and WSize count depth slices of the chosen mip level, not of the top one: a texture
// 32 deep has only 8 slices at MipSlice 2.
struct D3D11_TEX3D_RTV {
    UINT MipSlice;
    UINT FirstWSlice;
    UINT WSize;
};

struct D3D11_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_RTV_DIMENSION ViewDimension;
    union {
        D3D11_BUFFER_RTV Buffer;
        D3D11_TEX1D_RTV Texture1D;
        D3D11_TEX1D_ARRAY_RTV Texture1DArray;
        D3D11_TEX2D_RTV Texture2D;
        D3D11_TEX2D_ARRAY_RTV Texture2DArray;
        D3D11_TEX2DMS_RTV Texture2DMS;
        D3D11_TEX2DMS_ARRAY_RTV Texture2DMSArray;
        D3D11_TEX3D_RTV Texture3D;
    };
};

struct D3D11_TEX1D_DSV {
    UINT MipSlice;
};
struct D3D11_TEX1D_ARRAY_DSV {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX2D_DSV {
    UINT MipSlice;
};
struct D3D11_TEX2D_ARRAY_DSV {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX2DMS_DSV {
    UINT UnusedField_NothingToDefine;
};
struct D3D11_TEX2DMS_ARRAY_DSV {
    UINT FirstArraySlice;
    UINT ArraySize;
};

// Flags lies between ViewDimension and the union, so the union starts at byte 12 here and at byte
// 8 in the other view descriptions.
struct D3D11_DEPTH_STENCIL_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_DSV_DIMENSION ViewDimension;
    // Zero gives a writable view; the API's bits make depth or stencil read-only, so that the same
    // texture can be read by a shader meanwhile.
    UINT Flags;
    union {
        D3D11_TEX1D_DSV Texture1D;
        D3D11_TEX1D_ARRAY_DSV Texture1DArray;
        D3D11_TEX2D_DSV Texture2D;
        D3D11_TEX2D_ARRAY_DSV Texture2DArray;
        D3D11_TEX2DMS_DSV Texture2DMS;
        D3D11_TEX2DMS_ARRAY_DSV Texture2DMSArray;
    };
};

struct D3D11_BUFFER_UAV {
    UINT FirstElement;
    UINT NumElements;
    UINT Flags;
};
struct D3D11_TEX1D_UAV {
    UINT MipSlice;
};
struct D3D11_TEX1D_ARRAY_UAV {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX2D_UAV {
    UINT MipSlice;
};
struct D3D11_TEX2D_ARRAY_UAV {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
};
struct D3D11_TEX3D_UAV {
    UINT MipSlice;
    UINT FirstWSlice;
    UINT WSize;
};

// A raw view addresses the buffer as 32-bit words. It needs the format R32_TYPELESS and a buffer
// created with D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS.
constexpr UINT D3D11_BUFFER_UAV_FLAG_RAW = 0x1;

struct D3D11_UNORDERED_ACCESS_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_UAV_DIMENSION ViewDimension;
    union {
        D3D11_BUFFER_UAV Buffer;
        D3D11_TEX1D_UAV Texture1D;
        D3D11_TEX1D_ARRAY_UAV Texture1DArray;
        D3D11_TEX2D_UAV Texture2D;
        D3D11_TEX2D_ARRAY_UAV Texture2DArray;
        D3D11_TEX3D_UAV Texture3D;
    };
};

// Bits: 0x3 clears depth and stencil in one call, and a part whose bit is missing keeps its
// contents.
enum D3D11_CLEAR_FLAG : UINT {
    D3D11_CLEAR_DEPTH = 0x1,
    D3D11_CLEAR_STENCIL = 0x2,
};

// Values to compare, not bits to test, although READ_WRITE happens to equal READ | WRITE.
// WRITE_NO_OVERWRITE is 5, so a test with & D3D11_MAP_READ would wrongly take it for a read.
enum D3D11_MAP : UINT {
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4,
    D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

// With this flag a map that would have to wait returns DXGI_ERROR_WAS_STILL_DRAWING at once.
constexpr UINT D3D11_MAP_FLAG_DO_NOT_WAIT = 0x100000;

// RowPitch may be larger than the bytes of a row, so copies have to go row by row. The pointer is
// valid only until the matching Unmap.
struct D3D11_MAPPED_SUBRESOURCE {
    void *pData;
    UINT RowPitch;
    UINT DepthPitch;
};

// EVENT and TIMESTAMP queries are issued with End alone; only the DISJOINT one also needs Begin.
enum D3D11_QUERY : UINT {
    D3D11_QUERY_EVENT = 0,
    D3D11_QUERY_TIMESTAMP = 2,
    D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
};

// What a TIMESTAMP_DISJOINT query answers: the tick rate of the TIMESTAMP queries ended between its Begin and End,
// and whether their values can be compared at all.
struct D3D11_QUERY_DATA_TIMESTAMP_DISJOINT {
    // Ticks per second: at 10000000, two timestamps 50000 ticks apart are 5 ms apart.
    UINT64 Frequency;
    // Nonzero means that the timestamps of this interval must be thrown away.
    BOOL Disjoint;
};

struct D3D11_QUERY_DESC {
    D3D11_QUERY Query;
    UINT MiscFlags;
};

// Reading a query normally flushes the pending commands. A loop that polls with this flag needs a
// flush from elsewhere, or the answer may never come.
constexpr UINT D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1;

// State descriptions. Their values come from the engine's data unchanged and they are hashed by their exact bytes,
// so their layouts are fixed (checked below); only the enumerators the device itself names are spelled out.
enum D3D11_FILL_MODE : UINT { D3D11_FILL_WIREFRAME = 2, D3D11_FILL_SOLID = 3 };
enum D3D11_CULL_MODE : UINT { D3D11_CULL_NONE = 1, D3D11_CULL_FRONT = 2, D3D11_CULL_BACK = 3 };
// Each value less one is a set of bits: 1 for less, 2 for equal, 4 for greater. NOT_EQUAL is 6, so
// 5, which is less or greater; ALWAYS is 8, so 7, which is all three.
enum D3D11_COMPARISON_FUNC : UINT {
    D3D11_COMPARISON_NEVER = 1,
    D3D11_COMPARISON_LESS = 2,
    D3D11_COMPARISON_EQUAL = 3,
    D3D11_COMPARISON_LESS_EQUAL = 4,
    D3D11_COMPARISON_GREATER = 5,
    D3D11_COMPARISON_NOT_EQUAL = 6,
    D3D11_COMPARISON_GREATER_EQUAL = 7,
    D3D11_COMPARISON_ALWAYS = 8,
};
enum D3D11_DEPTH_WRITE_MASK : UINT { D3D11_DEPTH_WRITE_MASK_ZERO = 0, D3D11_DEPTH_WRITE_MASK_ALL = 1 };
// The fixed UINT base lets a field hold values that have no enumerator here, so a switch over this
// or the other short enumerations needs a default branch.
enum D3D11_STENCIL_OP : UINT { D3D11_STENCIL_OP_KEEP = 1 };
enum D3D11_BLEND : UINT { D3D11_BLEND_ZERO = 1, D3D11_BLEND_ONE = 2 };
enum D3D11_BLEND_OP : UINT { D3D11_BLEND_OP_ADD = 1 };
// One bit per stage: 0x10 for minification, 0x4 for magnification and 0x1 for mip selection, which
// together make 0x15.
enum D3D11_FILTER : UINT { D3D11_FILTER_MIN_MAG_MIP_POINT = 0, D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15 };
enum D3D11_TEXTURE_ADDRESS_MODE : UINT { D3D11_TEXTURE_ADDRESS_WRAP = 1, D3D11_TEXTURE_ADDRESS_CLAMP = 3 };
enum D3D11_INPUT_CLASSIFICATION : UINT {
    D3D11_INPUT_PER_VERTEX_DATA = 0,
    D3D11_INPUT_PER_INSTANCE_DATA = 1,
};

// Ten fields of 4 bytes give the 40 bytes checked below. A C++ bool in place of BOOL would change
// the layout and with it every hash.
struct D3D11_RASTERIZER_DESC {
    D3D11_FILL_MODE FillMode;
    D3D11_CULL_MODE CullMode;
    BOOL FrontCounterClockwise;
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    BOOL DepthClipEnable;
    BOOL ScissorEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
};

struct D3D11_DEPTH_STENCILOP_DESC {
    D3D11_STENCIL_OP StencilFailOp;
    D3D11_STENCIL_OP StencilDepthFailOp;
    D3D11_STENCIL_OP StencilPassOp;
    D3D11_COMPARISON_FUNC StencilFunc;
};

struct D3D11_DEPTH_STENCIL_DESC {
    BOOL DepthEnable;
    D3D11_DEPTH_WRITE_MASK DepthWriteMask;
    D3D11_COMPARISON_FUNC DepthFunc;
    BOOL StencilEnable;
    // The two masks take bytes 16 and 17, and two bytes of padding follow before FrontFace at 20.
    // Padding takes part in a byte hash, so the structure must be zeroed before it is filled.
    UINT8 StencilReadMask;
    UINT8 StencilWriteMask;
    D3D11_DEPTH_STENCILOP_DESC FrontFace;
    D3D11_DEPTH_STENCILOP_DESC BackFace;
};

// Seven 4-byte fields, the mask byte and three bytes of padding make 32 bytes per target.
struct D3D11_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    D3D11_BLEND SrcBlend;
    D3D11_BLEND DestBlend;
    D3D11_BLEND_OP BlendOp;
    D3D11_BLEND SrcBlendAlpha;
    D3D11_BLEND DestBlendAlpha;
    D3D11_BLEND_OP BlendOpAlpha;
    UINT8 RenderTargetWriteMask;
};

struct D3D11_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    // When zero, RenderTarget[0] applies to all eight targets. The other entries then have no
    // effect on blending but still count in a byte comparison.
    BOOL IndependentBlendEnable;
    D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

// In a byte comparison, 0.0 and -0.0 in a float field are different samplers.
struct D3D11_SAMPLER_DESC {
    D3D11_FILTER Filter;
    D3D11_TEXTURE_ADDRESS_MODE AddressU;
    D3D11_TEXTURE_ADDRESS_MODE AddressV;
    D3D11_TEXTURE_ADDRESS_MODE AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    D3D11_COMPARISON_FUNC ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
};

struct D3D11_INPUT_ELEMENT_DESC {
    // A byte comparison sees the pointer, not the text: the same name stored at two addresses
    // compares as different.
    LPCSTR SemanticName;
    UINT SemanticIndex;
    DXGI_FORMAT Format;
    UINT InputSlot;
    UINT AlignedByteOffset;
    D3D11_INPUT_CLASSIFICATION InputSlotClass;
    UINT InstanceDataStepRate;
};

// Used as AlignedByteOffset, it places the element right after the previous one in the same slot.
// After a three-float element at offset 0, the next starts at 12.
constexpr UINT D3D11_APPEND_ALIGNED_ELEMENT = 0xffffffffu;
constexpr UINT D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT = 16;
constexpr UINT D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT = 32;

struct D3D11_SO_DECLARATION_ENTRY {
    UINT Stream;
    LPCSTR SemanticName;
    UINT SemanticIndex;
    // Components count from 0 for x, so StartComponent 1 with ComponentCount 3 writes y, z and w.
    BYTE StartComponent;
    BYTE ComponentCount;
    BYTE OutputSlot;
};

constexpr UINT D3D11_SO_STREAM_COUNT = 4;
constexpr UINT D3D11_SO_BUFFER_SLOT_COUNT = 4;

// Unlike RECT, this holds a corner and a size, in floats. The depth values lie between 0 and 1.
struct D3D11_VIEWPORT {
    FLOAT TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};

// The engine hashes and compares these descriptions by their bytes.
static_assert(sizeof(D3D11_RASTERIZER_DESC) == 40);
static_assert(sizeof(D3D11_DEPTH_STENCIL_DESC) == 52);
// Two BOOLs and eight targets: 8 + 8 x 32.
static_assert(sizeof(D3D11_BLEND_DESC) == 264);
static_assert(sizeof(D3D11_SAMPLER_DESC) == 52);
// Holds only with 8-byte pointers; a 32-bit build stops here.
static_assert(sizeof(D3D11_INPUT_ELEMENT_DESC) == 32);
static_assert(sizeof(RECT) == 16);
static_assert(sizeof(D3D11_BOX) == 24);

// Limits of feature level 11_0.
constexpr UINT D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION = 16384;
constexpr UINT D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION = 2048;
constexpr UINT D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION = 2048;
// Counted in elements of four 32-bit values, so the largest constant buffer range is 65536 bytes.
constexpr UINT D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT = 4096;
// The full chain of the largest 2D texture: 16384 is 2 to the power 14, which gives 15 levels.
constexpr UINT D3D11_REQ_MIP_LEVELS = 15;
// The largest resource the API creates is min(max(A, B x video memory), C) MiB; C bounds it on every adapter.
constexpr UINT D3D11_REQ_RESOURCE_SIZE_IN_MEGABYTES_EXPRESSION_A_TERM = 128;
// In bytes this is 2147483648, which fits UINT but overflows INT.
constexpr UINT D3D11_REQ_RESOURCE_SIZE_IN_MEGABYTES_EXPRESSION_C_TERM = 2048;

} // namespace ironfern
