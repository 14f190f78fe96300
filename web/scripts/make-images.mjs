// Draws the application icon and the login artwork. The outputs are committed
// under public/; run `npm run images` to redraw them (needs `cwebp`, Debian's
// package `webp`).
import { deflateSync, crc32 } from "node:zlib";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const publicDir = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** An RGBA image as a PNG file (8 bits a channel, no interlace). */
function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 4 + 1)] = 0;
    rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const mix = (a, b, t) => a + (b - a) * t;
const smooth = (edge0, edge1, x) => {
  const t = Math.min(1, Math.max(0, (x - edge0) / (edge1 - edge0)));
  return t * t * (3 - 2 * t);
};

/** Fills every pixel from shade(x, y) -> [r, g, b, a] in 0..1, 4x supersampled. */
function draw(width, height, shade) {
  const pixels = Buffer.alloc(width * height * 4);
  const offsets = [0.125, 0.375, 0.625, 0.875];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (const oy of offsets) for (const ox of offsets) {
        const [pr, pg, pb, pa] = shade((x + ox) / width, (y + oy) / height);
        r += pr * pa; g += pg * pa; b += pb * pa; a += pa;
      }
      const i = (y * width + x) * 4;
      const alpha = a / 16;
      pixels[i] = a ? Math.round((r / a) * 255) : 0;
      pixels[i + 1] = a ? Math.round((g / a) * 255) : 0;
      pixels[i + 2] = a ? Math.round((b / a) * 255) : 0;
      pixels[i + 3] = Math.round(alpha * 255);
    }
  }
  return pixels;
}

function roundedSquareInside(x, y, radius) {
  const dx = Math.max(Math.abs(x - 0.5) - (0.5 - radius), 0);
  const dy = Math.max(Math.abs(y - 0.5) - (0.5 - radius), 0);
  return Math.hypot(dx, dy) <= radius;
}

/** Teal tile with a white voice ring and three level bars. */
function iconShade(x, y) {
  if (!roundedSquareInside(x, y, 0.22)) return [0, 0, 0, 0];
  const t = (x + y) / 2;
  let colour = [mix(0.16, 0.09, t), mix(0.45, 0.29, t), mix(0.4, 0.26, t)];
  const d = Math.hypot(x - 0.5, y - 0.5);
  const ring = 1 - smooth(0.025, 0.035, Math.abs(d - 0.3));
  const bars = [-0.11, 0, 0.11].some((offset, index) => {
    const half = [0.07, 0.14, 0.09][index];
    return Math.abs(x - 0.5 - offset) < 0.03 && Math.abs(y - 0.5) < half;
  });
  const white = Math.max(ring, bars ? 1 : 0);
  colour = colour.map((c) => mix(c, 0.98, white));
  return [...colour, 1];
}

/** A soft orb with rings on a transparent ground. */
function loginShade(palette) {
  return (x, y) => {
    const d = Math.hypot(x - 0.5, y - 0.5);
    const glow = 1 - smooth(0.05, 0.48, d);
    const rings = [0.2, 0.29, 0.38].reduce((sum, r) => sum + (1 - smooth(0.003, 0.008, Math.abs(d - r))) * 0.55, 0);
    const core = 1 - smooth(0.1, 0.16, d);
    const angle = Math.atan2(y - 0.5, x - 0.5);
    const t = (Math.sin(angle * 2) + 1) / 2;
    const base = palette.inner.map((c, i) => mix(c, palette.outer[i], t * smooth(0, 0.45, d)));
    const alpha = Math.min(1, glow * 0.75 + rings + core * 0.2);
    return [...base.map((c, i) => mix(c, palette.core[i], core * 0.5)), alpha];
  };
}

function writeWebp(name, pixels, size) {
  const dir = mkdtempSync(join(tmpdir(), "orvane-art-"));
  try {
    const png = join(dir, "art.png");
    writeFileSync(png, encodePng(size, size, pixels));
    execFileSync("cwebp", ["-quiet", "-q", "82", "-alpha_q", "90", "-exact", png, "-o", join(publicDir, "media", name)]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Large enough for every size the install makes from it (48 to 256 pixels).
const icon = encodePng(256, 256, draw(256, 256, iconShade));
writeFileSync(join(publicDir, "favicon.png"), icon);
writeFileSync(join(publicDir, "orvane-app-icon-64.png"), icon);

const light = { inner: [0.84, 0.6, 0.39], outer: [0.12, 0.35, 0.31], core: [1, 0.97, 0.93] };
const dark = { inner: [0.18, 0.55, 0.49], outer: [0.61, 0.42, 0.24], core: [0.96, 0.94, 0.91] };
writeWebp("hey-orvane-login-light.webp", draw(1024, 1024, loginShade(light)), 1024);
writeWebp("hey-orvane-login-dark.webp", draw(1024, 1024, loginShade(dark)), 1024);
