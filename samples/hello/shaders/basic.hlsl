// The yard's shaders: a flat-coloured surface drawn in instanced batches, the same surface without its colour, and
// coloured lines. Nothing here is lit.

// The surface, merged: the engine gathers each object's matrix and colour into one buffer of float4 elements (five an
// instance: the matrix's rows, then the colour) and tells the draw where its first instance starts. The Vulkan device
// offers no typed buffer views, so the buffer is read as a structured buffer of float4.
cbuffer Surface : register(b0)
{
    float4x4 world_view_proj;
    float4 colour;
    float first_instance;
};

StructuredBuffer<float4> instances : register(t0);

float4 flat_vs(float3 position : POSITION, uint instance : SV_InstanceID, out float4 tint : COLOR0) : SV_Position
{
    const uint at = uint(first_instance) + instance * 5;
    const float4x4 placed = float4x4(instances[at], instances[at + 1], instances[at + 2], instances[at + 3]);
    tint = instances[at + 4];
    return mul(float4(position, 1), placed);
}

float4 flat_ps(float4 position : SV_Position, float4 tint : COLOR0) : SV_Target0
{
    return tint;
}

// The surface without its colour: grey, one object a draw.
cbuffer Plain : register(b0)
{
    float4x4 plain_world_view_proj;
};

float4 plain_vs(float3 position : POSITION) : SV_Position
{
    return mul(float4(position, 1), plain_world_view_proj);
}

float4 plain_ps(float4 position : SV_Position) : SV_Target0
{
    return float4(0.5, 0.5, 0.5, 1);
}

// Lines: each vertex carries its packed colour.
cbuffer Lines : register(b0)
{
    float4x4 line_world_view_proj;
};

float4 line_vs(float3 position : POSITION, float4 colour_in : COLOR0, out float4 colour_out : COLOR0) : SV_Position
{
    colour_out = colour_in;
    return mul(float4(position, 1), line_world_view_proj);
}

float4 line_ps(float4 position : SV_Position, float4 colour : COLOR0) : SV_Target0
{
    return colour;
}
