// A fullscreen copy to the back buffer: the engine's fullscreen quad gives each corner its place on the screen and
// its texture coordinate.
Texture2D source_image : register(t0);
SamplerState point_clamp : register(s0);

struct VertexIn {
    float3 position : POSITION;
    float2 uv : TEXCOORD0;
};

struct VertexOut {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

VertexOut vs_main(VertexIn v)
{
    VertexOut o;
    o.position = float4(v.position.xy, 0, 1);
    o.uv = v.uv;
    return o;
}

float4 ps_main(VertexOut p) : SV_Target0
{
    return source_image.Sample(point_clamp, p.uv);
}
