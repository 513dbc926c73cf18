// One directional light and an ambient term, as the lit passes shade them.
cbuffer Light : register(b2)
{
    float4 light_direction; // the way the light travels, in world space
    float4 light_colour;
    float4 ambient_colour;
};

float3 shade(float3 normal, float3 albedo)
{
    const float facing = saturate(dot(normalize(normal), -light_direction.xyz));
    return albedo * (light_colour.rgb * facing + ambient_colour.rgb);
}
