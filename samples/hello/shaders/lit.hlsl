// The lit opaque pass: a textured surface under the directional light and the ambient term. The engine fills the
// object's buffer by name: the matrices per draw, the tint from the material, the sun from the world's directional
// light (the shading environment's while the world has none) and the ambient term from the shading environment.
cbuffer Object : register(b0)
{
    float4x4 world_view_proj;
    float4x4 world;
    float4 tint;
    float3 sun_direction;
    float pad0;
    float3 sun_color;
    float pad1;
    float3 ambient_color;
    float pad2;
};

#include "lighting.hlsli"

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
    o.position = mul(float4(v.position, 1), world_view_proj);
    o.normal = mul(float4(v.normal, 0), world).xyz;
    o.uv = v.uv;
    return o;
}

float4 ps_main(VertexOut p) : SV_Target0
{
    const float4 albedo = albedo_map.Sample(albedo_sampler, p.uv) * tint;
    return float4(shade(p.normal, albedo.rgb), albedo.a);
}
