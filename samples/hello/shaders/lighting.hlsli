// One directional light and an ambient term, as the lit passes shade them; the file that includes this declares
// sun_direction (the way the light travels, in world space), sun_color and ambient_color.
float3 shade(float3 normal, float3 albedo)
{
    const float facing = saturate(dot(normalize(normal), -sun_direction));
    return albedo * (sun_color * facing + ambient_color);
}
