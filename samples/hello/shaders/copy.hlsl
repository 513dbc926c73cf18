// A fullscreen copy to the back buffer: one triangle that covers the screen, made from the vertex index alone.
Texture2D source_image : register(t0);
SamplerState point_clamp : register(s0);

struct VertexOut {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

VertexOut vs_main(uint vertex : SV_VertexID)
{
    VertexOut o;
    o.uv = float2((vertex << 1) & 2, vertex & 2);
    o.position = float4(o.uv * float2(2, -2) + float2(-1, 1), 0, 1);
    return o;
}

float4 ps_main(VertexOut p) : SV_Target0
{
    return source_image.Sample(point_clamp, p.uv);
}
