// The lit opaque pass: a textured surface under the directional light and the ambient term.
#include "lighting.hlsli"

cbuffer Camera : register(b0)
{
    float4x4 view_projection;
};

cbuffer Object : register(b1)
{
    float4x4 world;
    float4 tint;
};

Texture2D albedo_map : register(t0);
SamplerState albedo_sampler : register(s0);

struct VertexIn {
    float3 position : POSITION;
    float3 normal : NORMAL;
    float2 uv : TEXCOORD0;
};

struct VertexOut {
    float4 position : SV_Position;
    float3 normal : NORMAL;
    float2 uv : TEXCOORD0;
};

VertexOut vs_main(VertexIn v)
{
    VertexOut o;
    o.position = mul(mul(float4(v.position, 1), world), view_projection);
    o.normal = mul(float4(v.normal, 0), world).xyz;
    o.uv = v.uv;
    return o;
}

float4 ps_main(VertexOut p) : SV_Target0
{
    const float4 albedo = albedo_map.Sample(albedo_sampler, p.uv) * tint;
    return float4(shade(p.normal, albedo.rgb), albedo.a);
}
