// The limits of the fields the page sends, as the application enforces
// them, and the ranges beyond which a value, although accepted, is most
// likely a typing slip. The page refuses what the application would refuse
// (so a save never fails on a value the page let through) and asks to
// confirm what is unusual. tests/data/field_limits.txt holds both the page
// and the application to the same cases.

// The largest magnitude of a 32-bit float, and of a 32-bit signed integer.
const FLOAT_MAX = 3.4028234663852886e38;
const INT32_MAX = 2147483647;

// Per field: 'decimal' or 'whole', the range the application accepts, and
// the usual range. Sizes are stored with six decimals: a value that would
// read back more than 0.1 % off is refused.
export const FIELD_LIMITS = {
  XM: { kind: 'decimal', above: 0, usual: [0.3, 50], stored: true },
  YM: { kind: 'decimal', above: 0, usual: [0.3, 50], stored: true },
  // The application takes any whole number (below 2 acts as 2); the page
  // asks for 2 or more, so that what is shown is what counts.
  PS: { kind: 'whole', min: 2, usual: [2, 20] },
  SN: { kind: 'decimal', min: 0, max: 1, usual: [0.1, 0.95], stored: true },
  // Points in whole percent of the picture; outside 0 to 100 they are off it.
  point: { kind: 'whole', usual: [0, 100] },
};

export const isDecimal = (t) => /^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*$/.test(t);
export const isWhole = (t) => /^\s*[-+]?\d+\s*$/.test(t);

// Whether a number comes back the same from its stored text ("%f").
export function survivesStoring(v) {
  return Math.abs(Number(v.toFixed(6)) - v) <= 1e-3 * Math.abs(v);
}

// Whether the application can represent the number: a float within range,
// a whole number within 32 bits.
export function representable(kind, v) {
  return kind === 'whole' ? Math.abs(v) <= INT32_MAX : Math.abs(v) <= FLOAT_MAX;
}

// Whether a percentage of a stream side in pixels still fits 32 bits, as
// the application converts it (unknown size: the largest the camera offers).
export function pointFits(percent, side) {
  return Math.abs(percent * (side || 3840)) <= INT32_MAX;
}

// Whether an accepted value is outside its usual range.
export function unusual(key, v) {
  const [lo, hi] = FIELD_LIMITS[key].usual;
  return v < lo || v > hi;
}
