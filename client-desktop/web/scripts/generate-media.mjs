#!/usr/bin/env node
// Makes the interface's media into public/: brand icons, the logo rendering, the guide image, the
// two dotLottie loading animations, and a copy of the Lottie player's WebAssembly runtime.
// Everything is drawn here from code, so the build needs nothing but the npm packages.
//
// With --windows-icon FILE it writes only the desktop client's Windows icon instead: the brand
// icon (the tray's picture) as an .ico file, drawn at each size Windows shows (16 to 64 pixels
// as 32-bit bitmaps, 256 as PNG).
import { mkdirSync, writeFileSync, copyFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { zipSync, strToU8 } from 'fflate';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.env.CORVANE_WEB_PUBLIC_DIR || join(root, 'public');

// ---- PNG encoding -------------------------------------------------------------------------------
const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** Encodes an RGBA image whose pixels come from paint(x, y) → [r, g, b, a]. */
function png(width, height, paint) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = paint(x, y);
      const i = row + 1 + x * 4;
      raw[i] = r;
      raw[i + 1] = g;
      raw[i + 2] = b;
      raw[i + 3] = a;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- Drawing helpers ----------------------------------------------------------------------------
const PRIMARY = [0x00, 0x20, 0x5f];
const PRIMARY_CONTAINER = [0x00, 0x33, 0x8d];
const SECONDARY = [0x14, 0x69, 0x6d];
const TERTIARY_CONTAINER = [0x46, 0x00, 0xac];

const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
const mix = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * t));
/** Coverage of a shape edge at signed distance d (pixels), for smooth edges. */
const cover = (d) => clamp(0.5 - d);

function roundedRectDistance(x, y, cx, cy, half, radius) {
  const qx = Math.abs(x - cx) - half + radius;
  const qy = Math.abs(y - cy) - half + radius;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}

/** The mark: an open ring (a "C" with its gap to the right) and a dot in the gap. */
function markCoverage(x, y, cx, cy, size) {
  const dx = x - cx;
  const dy = y - cy;
  const r = Math.hypot(dx, dy);
  const ringRadius = size * 0.3;
  const ringWidth = size * 0.09;
  const angle = Math.atan2(dy, dx);
  const inGap = Math.abs(angle) < 0.55;
  const ring = inGap ? 0 : cover(Math.abs(r - ringRadius) - ringWidth / 2);
  const dot = cover(Math.hypot(dx - ringRadius, dy) - size * 0.075);
  return { ring, dot };
}

function brandIcon(size) {
  return png(size, size, brandIconPaint(size));
}

function brandIconPaint(size) {
  return (x, y) => {
    const c = size / 2;
    const inside = cover(roundedRectDistance(x + 0.5, y + 0.5, c, c, c - 1, size * 0.22));
    const t = clamp((x + y) / (2 * size));
    const base = mix(PRIMARY, PRIMARY_CONTAINER, t);
    const { ring, dot } = markCoverage(x + 0.5, y + 0.5, c, c, size);
    let color = mix(base, [255, 255, 255], ring);
    color = mix(color, mix(SECONDARY, [0xa3, 0xec, 0xf0], 0.5), dot);
    return [...color, Math.round(255 * inside)];
  };
}

// ---- Windows icon -------------------------------------------------------------------------------
const WINDOWS_ICON_SIZES = [16, 24, 32, 48, 64, 256];

/** One image of an .ico file: a 32-bit bottom-up BGRA bitmap with its (empty) AND mask. */
function iconBitmap(size, paint) {
  const maskRow = Math.ceil(size / 32) * 4;
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // the colour rows and the mask rows
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(size * size * 4 + maskRow * size, 20);
  const pixels = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = paint(x, y);
      const at = ((size - 1 - y) * size + x) * 4;
      pixels[at] = b;
      pixels[at + 1] = g;
      pixels[at + 2] = r;
      pixels[at + 3] = a;
    }
  }
  return Buffer.concat([header, pixels, Buffer.alloc(maskRow * size)]);
}

function windowsIcon() {
  const images = WINDOWS_ICON_SIZES.map((size) =>
    size >= 256 ? brandIcon(size) : iconBitmap(size, brandIconPaint(size)),
  );
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2); // an icon
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach((image, i) => {
    const size = WINDOWS_ICON_SIZES[i];
    const entry = 6 + 16 * i;
    head[entry] = size >= 256 ? 0 : size; // 0 stands for 256
    head[entry + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, entry + 4); // planes
    head.writeUInt16LE(32, entry + 6); // bits per pixel
    head.writeUInt32LE(image.length, entry + 8);
    head.writeUInt32LE(offset, entry + 12);
    offset += image.length;
  });
  return Buffer.concat([head, ...images]);
}

function monochromeIcon(size, rgb) {
  return png(size, size, (x, y) => {
    const { ring, dot } = markCoverage(x + 0.5, y + 0.5, size / 2, size / 2, size);
    return [...rgb, Math.round(255 * Math.max(ring, dot))];
  });
}

function logoRender(width, height) {
  return png(width, height, (x, y) => {
    const { ring, dot } = markCoverage(x + 0.5, y + 0.5, width / 2, height / 2, height * 0.9);
    const glow = clamp(1 - Math.hypot(x - width / 2, y - height / 2) / (height * 0.55)) * 0.18;
    const color = dot > ring ? SECONDARY : mix(PRIMARY_CONTAINER, TERTIARY_CONTAINER, clamp(x / width));
    return [...color, Math.round(255 * Math.max(ring, dot, glow))];
  });
}

/** A plain illustration of a model-entry form, used as the manual set-up guide. */
function guideImage(width, height) {
  const fields = [260, 420, 580, 740, 900, 1060];
  return png(width, height, (x, y) => {
    if (y < 120) return [...PRIMARY_CONTAINER, 255];
    for (const top of fields) {
      if (y >= top && y < top + 24 && x >= 60 && x < 360) return [0x74, 0x76, 0x83, 255];
      if (y >= top + 40 && y < top + 112 && x >= 60 && x < width - 60) {
        const edge = x < 62 || x >= width - 62 || y < top + 42 || y >= top + 110;
        return edge ? [0xc4, 0xc6, 0xd4, 255] : [255, 255, 255, 255];
      }
    }
    if (y >= 1300 && y < 1400 && x >= 60 && x < width - 60) return [...PRIMARY, 255];
    return [0xf7, 0xf9, 0xfc, 255];
  });
}

// ---- Lottie animation ---------------------------------------------------------------------------
const FRAMES = 120;
const SIZE = 1024;
const still = (k) => ({ a: 0, k });
const rgbUnit = (rgb) => [...rgb.map((v) => v / 255), 1];

function spin(from, to) {
  return {
    a: 1,
    k: [
      { t: 0, s: [from], i: { x: [0.5], y: [0.5] }, o: { x: [0.5], y: [0.5] } },
      { t: FRAMES, s: [to] },
    ],
  };
}

function pulse(low, high) {
  const ease = { i: { x: [0.5, 0.5, 0.5], y: [0.5, 0.5, 0.5] }, o: { x: [0.5, 0.5, 0.5], y: [0.5, 0.5, 0.5] } };
  return {
    a: 1,
    k: [
      { t: 0, s: [low, low, 100], ...ease },
      { t: FRAMES / 2, s: [high, high, 100], ...ease },
      { t: FRAMES, s: [low, low, 100] },
    ],
  };
}

function transform({ rotation = still(0), scale = still([100, 100, 100]), anchor = [0, 0, 0], opacity = 100 }) {
  return { o: still(opacity), r: rotation, p: still([SIZE / 2, SIZE / 2, 0]), a: still(anchor), s: scale };
}

function layerBase(index, name, type) {
  return { ddd: 0, ind: index, ty: type, nm: name, sr: 1, ao: 0, ip: 0, op: FRAMES, st: 0, bm: 0 };
}

function imageLayer(index, name, refId, size, ks) {
  return { ...layerBase(index, name, 2), refId, ks: transform({ anchor: [size / 2, size / 2, 0], ...ks }) };
}

function ellipseGroup(diameter, rgb, width, dash) {
  const items = [
    { ty: 'el', nm: 'ellipse', p: still([0, 0]), s: still([diameter, diameter]) },
    { ty: 'st', nm: 'stroke', c: still(rgbUnit(rgb)), o: still(100), w: still(width), lc: 2, lj: 2 },
    { ty: 'tr', p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100) },
  ];
  if (dash) items[1].d = [{ n: 'd', nm: 'dash', v: still(dash) }, { n: 'g', nm: 'gap', v: still(dash) }];
  return { ty: 'gr', nm: 'orbit', it: items };
}

function dotGroup(offsetX, diameter, rgb) {
  return {
    ty: 'gr',
    nm: 'dot',
    it: [
      { ty: 'el', nm: 'ellipse', p: still([offsetX, 0]), s: still([diameter, diameter]) },
      { ty: 'fl', nm: 'fill', c: still(rgbUnit(rgb)), o: still(100), r: 1 },
      { ty: 'tr', p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100) },
    ],
  };
}

function shapeLayer(index, name, shapes, ks) {
  return { ...layerBase(index, name, 4), shapes, ks: transform(ks) };
}

function loadingAnimation(whiteBackground) {
  const ring = monochromeIcon(512, PRIMARY_CONTAINER).toString('base64');
  const glow = png(256, 256, (x, y) => {
    const d = Math.hypot(x - 128, y - 128) / 128;
    return [0x81, 0xa1, 0xff, Math.round(255 * clamp(1 - d) ** 2 * 0.8)];
  }).toString('base64');
  const layers = [
    imageLayer(1, 'mark', 'image_0', 512, { scale: pulse(96, 104) }),
    shapeLayer(2, 'satellite-a', [dotGroup(330, 36, SECONDARY)], { rotation: spin(0, 360) }),
    shapeLayer(3, 'satellite-b', [dotGroup(-400, 24, TERTIARY_CONTAINER)], { rotation: spin(0, -360) }),
    shapeLayer(4, 'orbit-inner', [ellipseGroup(660, PRIMARY_CONTAINER, 6, 18)], { rotation: spin(0, 180), opacity: 60 }),
    shapeLayer(5, 'orbit-middle', [ellipseGroup(800, SECONDARY, 4)], { opacity: 35 }),
    shapeLayer(6, 'orbit-outer', [ellipseGroup(940, TERTIARY_CONTAINER, 3, 10)], { rotation: spin(0, -120), opacity: 30 }),
    imageLayer(7, 'glow', 'image_1', 256, { scale: pulse(280, 340) }),
  ];
  if (whiteBackground) {
    layers.push({ ...layerBase(8, 'background', 1), sc: '#ffffff', sw: SIZE, sh: SIZE, ks: transform({ anchor: [SIZE / 2, SIZE / 2, 0] }) });
  }
  const animation = {
    v: '5.7.4',
    fr: 24,
    ip: 0,
    op: FRAMES,
    w: SIZE,
    h: SIZE,
    nm: 'corvane_loading',
    ddd: 0,
    assets: [
      { id: 'image_0', w: 512, h: 512, u: '', p: `data:image/png;base64,${ring}`, e: 1 },
      { id: 'image_1', w: 256, h: 256, u: '', p: `data:image/png;base64,${glow}`, e: 1 },
    ],
    layers,
  };
  const manifest = {
    version: '1.0',
    generator: 'corvane generate-media',
    title: whiteBackground ? 'Corvane loading (white background)' : 'Corvane loading (transparent background)',
    animations: [{ id: 'corvane_loading', speed: 1, loop: true, themeColor: '#FFFFFF' }],
  };
  return Buffer.from(
    zipSync(
      {
        'manifest.json': strToU8(JSON.stringify(manifest)),
        'animations/corvane_loading.json': strToU8(JSON.stringify(animation)),
      },
      { level: 9, mtime: new Date('2026-01-01T00:00:00Z') },
    ),
  );
}

// ---- Output -------------------------------------------------------------------------------------
function write(relative, bytes) {
  const path = join(out, relative);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
}

const iconArgument = process.argv.indexOf('--windows-icon');
if (iconArgument >= 0) {
  const file = process.argv[iconArgument + 1];
  if (!file) {
    console.error('generate-media: --windows-icon needs a file');
    process.exit(2);
  }
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, windowsIcon());
  process.exit(0);
}

write('brand/cv-ui-icon.png', brandIcon(256));
write('brand/cv-ui-icon-white.png', monochromeIcon(256, [255, 255, 255]));
write('brand/cv-tray-template.png', monochromeIcon(64, [0, 0, 0]));
write('animations/corvane_logo_render_2x.png', logoRender(1400, 774));
write('animations/corvane_loading_runtime_raster.lottie', loadingAnimation(false));
write('animations/corvane_loading_runtime_raster_white_bg.lottie', loadingAnimation(true));
write('guide/workbuddy-model-config.png', guideImage(956, 1646));
mkdirSync(join(out, 'animations'), { recursive: true });
copyFileSync(
  join(root, 'node_modules/@lottiefiles/dotlottie-web/dist/dotlottie-player.wasm'),
  join(out, 'animations/dotlottie-player.wasm'),
);
