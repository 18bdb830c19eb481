// SPDX-License-Identifier: MIT
// The replay page's code: it reads the page's own description and data and plays the run on canvases. Nothing is
// fetched. The description (the element replay-meta, JSON) holds:
//   kind: "simulation" (an arena and every robot's pose) or "recording" (no positions: each robot in a place of its own)
//   title; lines, shown under it; notes, shown as a notice; stepSeconds, the time of one frame; frames
//   robots: [{name, address, station, travelled_m, obstacle_contacts, robot_contacts}], all but name optional
//   body: {radius (m), sensorAngles (degrees from the heading, counter-clockwise), range (m), coneHalfAngle (degrees),
//          atContact (counts: a bar's or a cone's full reading)}
//   speedUnit: m/s per wheel-speed unit (simulation); arena: {name, width, height, walls: [[x1, y1, x2, y2]],
//          pillars: [[x, y, r]], blocks: [[[x, y], ...]], marks: [{disc: [x, y, r]} or {polygon}], regions:
//          [{name, kind, polygon}]}, in metres
//   contacts: [{frame, robot, with: "obstacle" or a robot, at: [x, y]}]; markers: [{frame, robot, what}]
//   columns: [{name, type, scale, origin, stride, offset, bytes}]: typed arrays in the data (replay-data, base64),
//          robot-major: robot r's value k of frame f at (r * frames + f) * stride + k, standing for origin + scale * v.
// Columns: x, y (m), heading (rad), proximity (8 a frame, counts), commandRight, commandLeft (wheel-speed units),
// right, left (m/s), touching (bit 0 a wall or obstacle, bit 1 a robot), seen (bit 0 a reading, bit 1 a speed so far).
// window.replay is the page's state for a test or the console: seek(frame), select(robot), play(), pause(), frame,
// selected, playing, value(column, robot, frame, k), toCanvas(x, y) and scale (the stage's CSS pixels of a point
// and per metre), and drawn: each robot as last drawn (simulation: x, y in metres, heading in degrees, px, py its
// centre in the stage's CSS pixels; recording: its readings and speeds as drawn).
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);

  function fail(error) {
    $('failure').textContent = 'This replay cannot be shown: ' + (error && error.message ? error.message : error);
    throw error;
  }

  let meta, data;
  try {
    meta = JSON.parse($('replay-meta').textContent);
    const text = atob($('replay-data').textContent.trim());
    data = new Uint8Array(text.length);
    for (let n = 0; n < text.length; ++n) data[n] = text.charCodeAt(n);
    if (new Uint8Array(new Uint16Array([1]).buffer)[0] !== 1) throw new Error('this machine is not little-endian');
  } catch (error) {
    fail(error);
  }

  const F = meta.frames;
  const robots = meta.robots;
  const R = robots.length;
  const step = meta.stepSeconds;
  const simulation = meta.kind === 'simulation';
  const body = meta.body;
  const colours = ['#1f78b5', '#ff800d', '#2ba12b', '#9466bd', '#17bfcf', '#e378c2', '#bdbd21', '#0d1a80']; // the picture's
  const sensorColours = ['#111111', '#e41a1c', '#ff7f00', '#a65628', '#8c8c8c', '#984ea3', '#377eb8', '#3a9e38'];
  const sensorNames = ['0 ahead', '1 front right', '2 right', '3 back right', '4 back', '5 back left', '6 left',
    '7 front left'];
  const contactColour = '#d91a1a', robotContactColour = '#a0149c';
  const flashFrames = Math.max(1, Math.round(0.6 / step)); // a contact flashes for 0.6 s
  const trailFrames = Math.max(1, Math.round(4 / step));   // the trail fades over 4 s
  const recordingCell = 370; // px: a recorded robot's drawing, its wheels below it

  const types = { u8: Uint8Array, i8: Int8Array, u16: Uint16Array, i16: Int16Array };
  const columns = {};
  for (const c of meta.columns) {
    const Type = types[c.type];
    columns[c.name] = { values: new Type(data.buffer, c.offset, c.bytes / Type.BYTES_PER_ELEMENT), scale: c.scale,
      origin: c.origin, stride: c.stride };
  }
  function value(name, robot, frame, k = 0) {
    const c = columns[name];
    return c.origin + c.scale * c.values[(robot * F + frame) * c.stride + k];
  }
  function raw(name, robot, frame, k = 0) {
    const c = columns[name];
    return c.values[(robot * F + frame) * c.stride + k];
  }

  const icon = (shapes) => '<svg viewBox="0 0 16 16" width="14" height="14" fill="currentColor" aria-hidden="true">' +
    shapes + '</svg>';
  const playIcon = icon('<path d="M4 2 14 8 4 14z"/>');
  const pauseIcon = icon('<rect x="3" y="2" width="3.5" height="12"/><rect x="9.5" y="2" width="3.5" height="12"/>');
  const state = { frame: 0, playing: false, speed: 1, selected: -1, window: 0, last: 0, carry: 0 };
  const api = { meta, frames: F, drawn: [], value, ready: false };
  window.replay = api;

  // ---- Text around the canvases
  $('title').textContent = meta.title;
  document.title = meta.title;
  for (const line of meta.lines || []) {
    const div = document.createElement('div');
    div.textContent = line;
    $('lines').appendChild(div);
  }
  if (meta.notes && meta.notes.length) {
    $('notice').hidden = false;
    $('notice').textContent = meta.notes.join(' ');
  }
  $('notes').textContent = 'This page holds its run itself and fetches nothing: ' + F + ' frames of ' +
    (step * 1000).toFixed(0) + ' ms for ' + R + (R === 1 ? ' robot' : ' robots') + ', stored as typed arrays of 8- and ' +
    '16-bit numbers (' + (simulation ? 'positions on a grid over the ground covered, headings, ' : '') +
    'readings and wheel speeds), base64 in the page: ' + (data.length / 1e6).toFixed(2) + ' MB of data.';

  // ---- Canvases
  const stage = $('stage'), timeline = $('timeline'), readingsPlot = $('readings'), speedsPlot = $('speeds');
  let ratio = 1;
  let layout = null; // the stage's geometry, set by arrange()
  let staticLayer = null; // the arena drawn once

  // A canvas of `height` CSS pixels, as wide as the page lays it out (`width`: its content box's), at the screen's
  // resolution; returns its context in CSS pixels.
  function size(canvas, width, height) {
    canvas.style.height = height + 'px';
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return ctx;
  }

  function arrange() {
    ratio = window.devicePixelRatio || 1;
    const width = Math.max(320, stage.clientWidth);
    if (simulation) {
      const a = meta.arena, tallest = Math.max(360, window.innerHeight * 0.7);
      const fit = (margin, bottom) => Math.min((width - 2 * margin) / a.width, (tallest - margin - bottom) / a.height);
      // Room around the frame for a cone that reaches past a wall.
      const reach = (body.radius + body.range) * fit(14, 24);
      const margin = Math.max(14, Math.ceil(reach) + 4), bottom = Math.max(24, Math.ceil(reach) + 4);
      const scale = fit(margin, bottom);
      const height = Math.ceil(a.height * scale + margin + bottom);
      layout = { width, height, scale, x0: (width - a.width * scale) / 2, y0: margin };
    } else {
      const perRow = Math.min(R, Math.max(1, Math.floor(width / 230)));
      const cell = width / perRow;
      const rows = Math.ceil(R / perRow);
      layout = { width, height: rows * recordingCell, cell, perRow };
    }
    size(stage, layout.width, layout.height);
    staticLayer = document.createElement('canvas');
    staticLayer.width = stage.width;
    staticLayer.height = stage.height;
    const ctx = staticLayer.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (simulation) drawArena(ctx);
    size(timeline, timeline.clientWidth, 44);
    size(readingsPlot, readingsPlot.clientWidth || width, 150);
    size(speedsPlot, speedsPlot.clientWidth || width, 120);
    plotCache.key = '';
  }

  // Metres to the stage's CSS pixels (y up in the arena, down on the canvas).
  const px = (x) => layout.x0 + x * layout.scale;
  const py = (y) => layout.y0 + (meta.arena.height - y) * layout.scale;

  function polygonPath(ctx, points) {
    ctx.beginPath();
    points.forEach(([x, y], n) => (n ? ctx.lineTo(px(x), py(y)) : ctx.moveTo(px(x), py(y))));
    ctx.closePath();
  }

  function drawArena(ctx) {
    const a = meta.arena, s = layout.scale;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, layout.width, layout.height);
    ctx.fillStyle = '#f7f5ed';
    ctx.fillRect(px(0), py(a.height), a.width * s, a.height * s);
    for (const r of a.regions) {
      polygonPath(ctx, r.polygon);
      ctx.fillStyle = r.kind === 'trap' ? 'rgba(255, 150, 0, 0.10)' : 'rgba(0, 140, 60, 0.09)';
      ctx.fill();
      ctx.setLineDash([5, 4]);
      ctx.strokeStyle = r.kind === 'trap' ? '#c98a2a' : '#3f8f5a';
      ctx.lineWidth = 1;
      ctx.stroke();
      ctx.setLineDash([]);
      const cx = r.polygon.reduce((t, p) => t + p[0], 0) / r.polygon.length;
      const cy = r.polygon.reduce((t, p) => t + p[1], 0) / r.polygon.length;
      ctx.fillStyle = ctx.strokeStyle;
      ctx.font = 'italic 11px sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText(r.name + ' (' + r.kind + ')', px(cx), py(cy));
    }
    ctx.fillStyle = '#4d4d4d';
    for (const m of a.marks) {
      if (m.disc) {
        ctx.beginPath();
        ctx.arc(px(m.disc[0]), py(m.disc[1]), m.disc[2] * s, 0, 2 * Math.PI);
      } else {
        polygonPath(ctx, m.polygon);
      }
      ctx.fill();
    }
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = '#1a1a1a';
    ctx.fillStyle = '#c79e80';
    for (const [x, y, r] of a.pillars) {
      ctx.beginPath();
      ctx.arc(px(x), py(y), r * s, 0, 2 * Math.PI);
      ctx.fill();
      ctx.stroke();
    }
    for (const b of a.blocks) {
      polygonPath(ctx, b);
      ctx.fill();
      ctx.stroke();
    }
    ctx.lineWidth = 3;
    ctx.lineCap = 'round';
    ctx.beginPath();
    for (const [x1, y1, x2, y2] of a.walls) {
      ctx.moveTo(px(x1), py(y1));
      ctx.lineTo(px(x2), py(y2));
    }
    ctx.stroke();
    for (let k = 0; k < R; ++k) { // each robot's start, faint
      ctx.beginPath();
      ctx.arc(px(value('x', k, 0)), py(value('y', k, 0)), body.radius * s, 0, 2 * Math.PI);
      ctx.strokeStyle = colours[k % colours.length] + '66';
      ctx.lineWidth = 1.5;
      ctx.stroke();
    }
    drawScaleBar(ctx);
  }

  function drawScaleBar(ctx) {
    let metres = Math.pow(10, Math.floor(Math.log10(100 / layout.scale)));
    for (const f of [2, 2.5, 2]) if (metres * f * layout.scale <= 130) metres *= f;
    const x = layout.x0, y = layout.height - 8, w = metres * layout.scale;
    ctx.strokeStyle = '#1a1a1a';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(x, y - 4);
    ctx.lineTo(x, y);
    ctx.lineTo(x + w, y);
    ctx.lineTo(x + w, y - 4);
    ctx.stroke();
    ctx.fillStyle = '#1a1a1a';
    ctx.font = '11px sans-serif';
    ctx.textAlign = 'left';
    ctx.fillText(metres < 1 ? +(metres * 100).toFixed(1) + ' cm' : metres + ' m', x + w + 6, y + 1);
  }

  // ---- The stage at the current frame
  function drawStage() {
    const ctx = stage.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, stage.width, stage.height);
    ctx.drawImage(staticLayer, 0, 0);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (simulation) drawRun(ctx); else drawReadings(ctx);
  }

  function drawRun(ctx) {
    const f = state.frame, s = layout.scale;
    drawPastContacts(ctx, f);
    for (let k = 0; k < R; ++k) drawTrail(ctx, k, f);
    for (let k = 0; k < R; ++k) drawCones(ctx, k, f);
    api.drawn = [];
    for (let k = 0; k < R; ++k) {
      const x = value('x', k, f), y = value('y', k, f), h = value('heading', k, f);
      const cx = px(x), cy = py(y), radius = Math.max(3, body.radius * s);
      const touching = raw('touching', k, f);
      ctx.beginPath();
      ctx.arc(cx, cy, radius, 0, 2 * Math.PI);
      ctx.fillStyle = colours[k % colours.length];
      ctx.fill();
      ctx.lineWidth = touching ? 3 : 1.2;
      ctx.strokeStyle = touching ? contactColour : '#1a1a1a';
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(cx, cy);
      ctx.lineTo(cx + radius * Math.cos(h), cy - radius * Math.sin(h));
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 2;
      ctx.stroke();
      if (k === state.selected) {
        ctx.beginPath();
        ctx.arc(cx, cy, radius + (body.range * s) + 4, 0, 2 * Math.PI);
        ctx.setLineDash([4, 3]);
        ctx.strokeStyle = '#1a1a1a';
        ctx.lineWidth = 1;
        ctx.stroke();
        ctx.setLineDash([]);
      }
      label(ctx, String(k), cx + radius * 0.8 + 3, cy - radius * 0.8 - 3, colours[k % colours.length]);
      api.drawn.push({ robot: k, x, y, heading: h * 180 / Math.PI, px: cx, py: cy });
    }
    drawFlashes(ctx, f);
    drawTime(ctx);
  }

  function label(ctx, text, x, y, colour) {
    ctx.font = 'bold 12px sans-serif';
    ctx.textAlign = 'left';
    ctx.lineWidth = 3;
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.9)';
    ctx.strokeText(text, x, y);
    ctx.fillStyle = colour;
    ctx.fillText(text, x, y);
  }

  function drawTime(ctx) {
    const text = 't = ' + (state.frame * step).toFixed(2) + ' s';
    ctx.font = '12px sans-serif';
    ctx.textAlign = 'right';
    ctx.fillStyle = '#5a5a5a';
    ctx.fillText(text, layout.width - 8, simulation ? layout.height - 6 : 16);
  }

  function drawTrail(ctx, k, f) {
    const first = Math.max(0, f - trailFrames), chunk = Math.max(1, Math.round(trailFrames / 20));
    ctx.strokeStyle = colours[k % colours.length];
    ctx.lineWidth = 2;
    ctx.lineCap = 'round';
    for (let a = first; a < f; a += chunk) {
      const b = Math.min(f, a + chunk);
      ctx.globalAlpha = 0.05 + 0.75 * (1 - (f - b) / trailFrames);
      ctx.beginPath();
      ctx.moveTo(px(value('x', k, a)), py(value('y', k, a)));
      for (let n = a + 1; n <= b; ++n) ctx.lineTo(px(value('x', k, n)), py(value('y', k, n)));
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
  }

  // Each sensor's cone, its fill as strong as its reading; an arc where the reading puts the thing it sees.
  function drawCones(ctx, k, f) {
    const s = layout.scale, x = value('x', k, f), y = value('y', k, f), h = value('heading', k, f);
    const half = body.coneHalfAngle * Math.PI / 180, reach = body.range * s;
    for (let n = 0; n < body.sensorAngles.length; ++n) {
      const axis = h + body.sensorAngles[n] * Math.PI / 180;
      const sx = px(x + body.radius * Math.cos(axis)), sy = py(y + body.radius * Math.sin(axis));
      const share = Math.min(1, value('proximity', k, f, n) / body.atContact);
      ctx.beginPath();
      ctx.moveTo(sx, sy);
      ctx.arc(sx, sy, reach, -axis - half, -axis + half);
      ctx.closePath();
      ctx.fillStyle = 'rgba(230, 60, 20, ' + (0.04 + 0.6 * share).toFixed(3) + ')';
      ctx.fill();
      ctx.strokeStyle = 'rgba(0, 0, 0, 0.12)';
      ctx.lineWidth = 0.6;
      ctx.stroke();
      if (share > 0.02) { // the reading's distance, from the response curve (1 - d / range)^2
        ctx.beginPath();
        ctx.arc(sx, sy, Math.max(1, reach * (1 - Math.sqrt(share))), -axis - half, -axis + half);
        ctx.strokeStyle = 'rgba(160, 20, 0, 0.9)';
        ctx.lineWidth = 1.5;
        ctx.stroke();
      }
      if (k === state.selected) {
        const tx = sx + (reach + 7) * Math.cos(axis), ty = sy - (reach + 7) * Math.sin(axis);
        ctx.font = '10px sans-serif';
        ctx.textAlign = 'center';
        ctx.fillStyle = '#1a1a1a';
        ctx.fillText(String(raw('proximity', k, f, n)), tx, ty + 3);
      }
    }
  }

  function contactText(c) {
    const who = robots[c.robot].name;
    return c.with === 'obstacle' ? who + ' touched a wall or obstacle' : who + ' and ' + robots[c.with].name + ' touched';
  }

  function drawPastContacts(ctx, f) {
    ctx.lineWidth = 1.5;
    for (const c of meta.contacts || []) {
      if (c.frame > f) break;
      const x = px(c.at[0]), y = py(c.at[1]);
      ctx.strokeStyle = c.with === 'obstacle' ? 'rgba(217, 26, 26, 0.45)' : 'rgba(160, 20, 156, 0.45)';
      ctx.beginPath();
      ctx.moveTo(x - 4, y - 4);
      ctx.lineTo(x + 4, y + 4);
      ctx.moveTo(x - 4, y + 4);
      ctx.lineTo(x + 4, y - 4);
      ctx.stroke();
    }
  }

  function drawFlashes(ctx, f) {
    for (const c of meta.contacts || []) {
      if (c.frame > f) break;
      const age = f - c.frame;
      if (age >= flashFrames) continue;
      const x = px(c.at[0]), y = py(c.at[1]), t = age / flashFrames;
      const colour = c.with === 'obstacle' ? contactColour : robotContactColour;
      ctx.globalAlpha = 1 - t;
      ctx.beginPath();
      ctx.arc(x, y, 6 + 22 * t, 0, 2 * Math.PI);
      ctx.strokeStyle = colour;
      ctx.lineWidth = 3;
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(x, y, 4, 0, 2 * Math.PI);
      ctx.fillStyle = colour;
      ctx.fill();
      ctx.globalAlpha = 1;
      label(ctx, c.with === 'obstacle' ? c.robot + ' \u00d7 wall' : c.robot + ' \u00d7 ' + c.with, x + 10, y + 16, colour);
    }
  }

  // A recording: each robot in a cell of its own, facing up, its readings as bars around it, its wheels below.
  function drawReadings(ctx) {
    const f = state.frame, L = layout;
    api.drawn = [];
    for (let k = 0; k < R; ++k) {
      const cx = (k % L.perRow + 0.5) * L.cell, cy = Math.floor(k / L.perRow) * recordingCell + 140;
      const seen = raw('seen', k, f), colour = colours[k % colours.length];
      const radius = 30, inner = radius + 6, longest = 60;
      const readings = [];
      for (let n = 0; n < body.sensorAngles.length; ++n) {
        const a = (90 + body.sensorAngles[n]) * Math.PI / 180, dx = Math.cos(a), dy = -Math.sin(a);
        const reading = raw('proximity', k, f, n), share = Math.min(1, reading / body.atContact);
        readings.push(reading);
        ctx.lineCap = 'butt';
        ctx.lineWidth = 13;
        ctx.strokeStyle = '#ece9e0';
        ctx.beginPath();
        ctx.moveTo(cx + inner * dx, cy + inner * dy);
        ctx.lineTo(cx + (inner + longest) * dx, cy + (inner + longest) * dy);
        ctx.stroke();
        if (seen & 1) {
          ctx.strokeStyle = 'rgb(' + Math.round(240 - 40 * share) + ', ' + Math.round(150 - 130 * share) + ', 30)';
          ctx.beginPath();
          ctx.moveTo(cx + inner * dx, cy + inner * dy);
          ctx.lineTo(cx + (inner + Math.max(1, longest * share)) * dx, cy + (inner + Math.max(1, longest * share)) * dy);
          ctx.stroke();
          ctx.font = '10px sans-serif';
          ctx.textAlign = 'center';
          ctx.fillStyle = '#1a1a1a';
          ctx.fillText(String(reading), cx + (inner + longest + 12) * dx, cy + (inner + longest + 12) * dy + 3);
        }
      }
      ctx.beginPath();
      ctx.arc(cx, cy, radius, 0, 2 * Math.PI);
      ctx.fillStyle = colour;
      ctx.fill();
      ctx.lineWidth = k === state.selected ? 3 : 1.2;
      ctx.strokeStyle = '#1a1a1a';
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(cx, cy);
      ctx.lineTo(cx, cy - radius);
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 3;
      ctx.stroke();
      label(ctx, robots[k].name + (seen & 1 ? '' : ': no reading yet'), cx - L.cell / 2 + 10, cy - 118, colour);
      const right = raw('commandRight', k, f), left = raw('commandLeft', k, f);
      drawWheel(ctx, cx - 30, cy + 160, left, 'left', seen & 2);
      drawWheel(ctx, cx + 30, cy + 160, right, 'right', seen & 2);
      api.drawn.push({ robot: k, proximity: readings, right, left, px: cx, py: cy });
    }
    drawTime(ctx);
  }

  // A wheel's commanded speed as an arrow up (forward) or down from its axle, 127 units the longest.
  function drawWheel(ctx, x, y, speed, name, known) {
    const longest = 44;
    ctx.fillStyle = '#ece9e0';
    ctx.fillRect(x - 6, y - longest - 7, 12, 2 * longest + 14);
    ctx.fillStyle = '#333333';
    ctx.fillRect(x - 8, y - 2, 16, 4);
    const length = longest * speed / 127;
    if (known && Math.abs(length) >= 0.5) {
      ctx.strokeStyle = speed >= 0 ? '#2b7a2b' : '#b03030';
      ctx.fillStyle = ctx.strokeStyle;
      ctx.lineWidth = 4;
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x, y - length);
      ctx.stroke();
      const tip = y - length - Math.sign(length) * 7;
      ctx.beginPath();
      ctx.moveTo(x, tip);
      ctx.lineTo(x - 6, y - length);
      ctx.lineTo(x + 6, y - length);
      ctx.closePath();
      ctx.fill();
    }
    ctx.font = '11px sans-serif';
    ctx.textAlign = 'center';
    ctx.fillStyle = '#1a1a1a';
    ctx.fillText(name + ' ' + (known ? speed : '?'), x, y + longest + 20);
  }

  // ---- The timeline: the run, its contacts and markers, the time played; drag or click to go anywhere
  function drawTimeline() {
    const ctx = timeline.getContext('2d'), w = timeline.width / ratio, h = 44, left = 8, right = w - 8;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const x = (f) => left + (right - left) * (F > 1 ? f / (F - 1) : 0);
    ctx.fillStyle = '#e8e4d8';
    ctx.fillRect(left, 18, right - left, 8);
    ctx.fillStyle = '#9bb7cf';
    ctx.fillRect(left, 18, x(state.frame) - left, 8);
    for (const c of meta.contacts || []) {
      ctx.fillStyle = c.with === 'obstacle' ? contactColour : robotContactColour;
      ctx.fillRect(x(c.frame) - 1, 8, 2, 8);
    }
    for (const m of meta.markers || []) {
      ctx.fillStyle = m.what === 'gap' ? '#8c8c8c' : '#1a1a1a';
      ctx.fillRect(x(m.frame) - 1, 8, 2, 8);
    }
    ctx.fillStyle = '#1a1a1a';
    ctx.fillRect(x(state.frame) - 1.5, 4, 3, 26);
    ctx.font = '11px sans-serif';
    ctx.textAlign = 'left';
    ctx.fillText('0 s', left, 41);
    ctx.textAlign = 'right';
    ctx.fillText(((F - 1) * step).toFixed(2) + ' s', right, 41);
    if ((meta.contacts || []).length || (meta.markers || []).length) {
      ctx.textAlign = 'center';
      ctx.fillStyle = '#5a5a5a';
      ctx.fillText(simulation ? 'ticks: contacts (red: a wall or obstacle, purple: robots)'
        : 'ticks: the stop packet (black), records dropped (grey)', w / 2, 41);
    }
  }

  function frameAtTimeline(event) {
    const r = timeline.getBoundingClientRect(), left = 8, right = timeline.clientWidth - 8;
    const x = event.clientX - r.left - timeline.clientLeft;
    return Math.round(Math.min(1, Math.max(0, (x - left) / (right - left))) * (F - 1));
  }

  // ---- The chosen robot's plots: readings and wheel speeds over time, a cursor at the current frame
  const plotCache = { key: '', readings: null, speeds: null, layers: [document.createElement('canvas'),
    document.createElement('canvas')] };

  function plotRange() {
    if (!state.window) return [0, F - 1];
    const span = Math.min(F - 1, Math.round(state.window / step));
    const first = Math.min(Math.max(0, state.frame - Math.round(span / 2)), F - 1 - span);
    return [first, first + span];
  }

  function speedSeries(k) {
    if (!simulation) {
      return [
        { name: 'right, sent (units)', colour: '#d62628', get: (f) => raw('commandRight', k, f) },
        { name: 'left, sent (units)', colour: '#1f77b4', get: (f) => raw('commandLeft', k, f) }];
    }
    const unit = meta.speedUnit * 100; // cm/s
    return [
      { name: 'right, commanded (cm/s)', colour: '#d62628', dashed: true, get: (f) => raw('commandRight', k, f) * unit },
      { name: 'left, commanded (cm/s)', colour: '#1f77b4', dashed: true, get: (f) => raw('commandLeft', k, f) * unit },
      { name: 'right, actual', colour: '#d62628', get: (f) => value('right', k, f) * 100 },
      { name: 'left, actual', colour: '#1f77b4', get: (f) => value('left', k, f) * 100 }];
  }

  function readingSeries(k) {
    return body.sensorAngles.map((_, n) => ({ name: sensorNames[n] || String(n), colour: sensorColours[n % 8],
      get: (f) => raw('proximity', k, f, n) }));
  }

  function legend(element, series) {
    element.textContent = '';
    for (const s of series) {
      const span = document.createElement('span');
      span.textContent = s.name;
      span.style.setProperty('--c', s.colour);
      if (s.dashed) span.className = 'dashed';
      if (!s.get) span.className = 'title'; // the legend's own name
      element.appendChild(span);
    }
  }

  // Draws the series over frames first..last into `layer`, a canvas of the plot's size; a column of pixels that
  // covers many frames shows their lowest to highest value.
  function drawSeries(canvas, layer, series, first, last, unitName, fixedLow) {
    if (layer.width !== canvas.width || layer.height !== canvas.height) {
      layer.width = canvas.width;
      layer.height = canvas.height;
    }
    const ctx = layer.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const w = canvas.width / ratio, h = canvas.height / ratio, left = 44, right = w - 8, top = 8, bottom = h - 18;
    let low = fixedLow === undefined ? Infinity : fixedLow, high = -Infinity;
    for (const s of series) for (let f = first; f <= last; ++f) {
      const v = s.get(f);
      if (v < low) low = v;
      if (v > high) high = v;
    }
    if (!(high > low)) { high = low + 1; }
    const pad = (high - low) * 0.05;
    low -= fixedLow === undefined ? pad : 0;
    high += pad;
    const X = (f) => left + (right - left) * (last > first ? (f - first) / (last - first) : 0);
    const Y = (v) => bottom - (bottom - top) * (v - low) / (high - low);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, w, h);
    ctx.strokeStyle = '#d8d4c8';
    ctx.lineWidth = 1;
    ctx.strokeRect(left, top, right - left, bottom - top);
    if (low < 0 && high > 0) {
      ctx.beginPath();
      ctx.moveTo(left, Y(0));
      ctx.lineTo(right, Y(0));
      ctx.stroke();
    }
    ctx.fillStyle = '#5a5a5a';
    ctx.font = '10px sans-serif';
    ctx.textAlign = 'right';
    ctx.fillText(String(+high.toPrecision(3)), left - 4, top + 8);
    ctx.fillText(String(+low.toPrecision(3)), left - 4, bottom);
    ctx.fillText(unitName, left - 4, (top + bottom) / 2 + 3);
    ctx.textAlign = 'left';
    ctx.fillText((first * step).toFixed(2) + ' s', left, h - 5);
    ctx.textAlign = 'right';
    ctx.fillText((last * step).toFixed(2) + ' s', right, h - 5);
    const columnsWide = right - left, perColumn = (last - first + 1) / columnsWide;
    for (const s of series) {
      ctx.strokeStyle = s.colour;
      ctx.lineWidth = 1.3;
      ctx.setLineDash(s.dashed ? [5, 3] : []);
      ctx.beginPath();
      if (perColumn <= 2) {
        for (let f = first; f <= last; ++f) (f === first ? ctx.moveTo : ctx.lineTo).call(ctx, X(f), Y(s.get(f)));
      } else {
        for (let c = 0; c < columnsWide; ++c) {
          const a = first + Math.floor(c * perColumn), b = Math.min(last, first + Math.floor((c + 1) * perColumn));
          let lo = Infinity, hi = -Infinity;
          for (let f = a; f <= b; ++f) { const v = s.get(f); if (v < lo) lo = v; if (v > hi) hi = v; }
          if (c === 0) ctx.moveTo(left + c, Y(lo)); else ctx.lineTo(left + c, Y(lo));
          ctx.lineTo(left + c, Y(hi));
        }
      }
      ctx.stroke();
    }
    ctx.setLineDash([]);
    return { layer, X, left, right, top, bottom };
  }

  function drawPlots() {
    const k = state.selected;
    if (k < 0) return;
    const [first, last] = plotRange();
    const key = [k, first, last, readingsPlot.width, speedsPlot.width].join(' ');
    if (plotCache.key !== key) {
      plotCache.key = key;
      const [a, b] = plotCache.layers;
      plotCache.readings = drawSeries(readingsPlot, a, readingSeries(k), first, last, 'counts', 0);
      plotCache.speeds = drawSeries(speedsPlot, b, speedSeries(k), first, last, simulation ? 'cm/s' : 'units');
    }
    for (const [canvas, plot] of [[readingsPlot, plotCache.readings], [speedsPlot, plotCache.speeds]]) {
      const ctx = canvas.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.drawImage(plot.layer, 0, 0);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      for (const c of meta.contacts || []) {
        if ((c.robot !== k && c.with !== k) || c.frame < first || c.frame > last) continue;
        ctx.fillStyle = c.with === 'obstacle' ? contactColour : robotContactColour;
        ctx.fillRect(plot.X(c.frame) - 1, plot.top, 2, 6);
      }
      ctx.strokeStyle = '#1a1a1a';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(plot.X(state.frame), plot.top);
      ctx.lineTo(plot.X(state.frame), plot.bottom);
      ctx.stroke();
    }
  }

  function frameAtPlot(canvas, plot, event) {
    const r = canvas.getBoundingClientRect(), [first, last] = plotRange();
    const t = (event.clientX - r.left - canvas.clientLeft - plot.left) / (plot.right - plot.left);
    return Math.round(first + Math.min(1, Math.max(0, t)) * (last - first));
  }

  // ---- The chosen robot's values now
  function describeNow() {
    const k = state.selected, f = state.frame, now = $('now');
    if (k < 0) return;
    now.textContent = '';
    const line = document.createElement('div');
    const parts = [];
    if (simulation) {
      parts.push('at x ' + value('x', k, f).toFixed(3) + ' m, y ' + value('y', k, f).toFixed(3) + ' m, heading ' +
        (value('heading', k, f) * 180 / Math.PI).toFixed(1) + '\u00b0');
      const unit = meta.speedUnit * 100;
      parts.push('wheels: right ' + raw('commandRight', k, f) + ' (' + (raw('commandRight', k, f) * unit).toFixed(1) +
        ' cm/s) commanded, ' + (value('right', k, f) * 100).toFixed(1) + ' cm/s actual; left ' + raw('commandLeft', k, f) +
        ' (' + (raw('commandLeft', k, f) * unit).toFixed(1) + ' cm/s), ' + (value('left', k, f) * 100).toFixed(1) +
        ' cm/s');
      const t = raw('touching', k, f);
      if (t) parts.push('touching ' + [t & 1 ? 'a wall or obstacle' : '', t & 2 ? 'a robot' : ''].filter(Boolean).join(' and '));
      const so = (meta.contacts || []).filter((c) => c.frame <= f && (c.robot === k || c.with === k));
      parts.push('contacts so far: ' + so.filter((c) => c.with === 'obstacle').length + ' with walls or obstacles, ' +
        so.filter((c) => c.with !== 'obstacle').length + ' with robots');
    } else {
      const seen = raw('seen', k, f);
      parts.push('speeds sent: right ' + (seen & 2 ? raw('commandRight', k, f) : '?') + ', left ' +
        (seen & 2 ? raw('commandLeft', k, f) : '?') + ' (wheel-speed units)');
    }
    line.textContent = parts.join('; ');
    now.appendChild(line);
    const table = document.createElement('table');
    const head = table.insertRow(), cells = table.insertRow();
    const th = document.createElement('th');
    th.textContent = 'proximity';
    head.appendChild(th);
    cells.insertCell().textContent = 'counts';
    for (let n = 0; n < body.sensorAngles.length; ++n) {
      const name = document.createElement('th');
      name.textContent = sensorNames[n] || String(n);
      head.appendChild(name);
      cells.insertCell().textContent = String(raw('proximity', k, f, n));
    }
    now.appendChild(table);
  }

  // ---- State changes
  function redraw() {
    drawStage();
    drawTimeline();
    drawPlots();
    describeNow();
    $('clock').textContent = 'step ' + state.frame + ' of ' + (F - 1) + ', ' + (state.frame * step).toFixed(2) +
      ' of ' + ((F - 1) * step).toFixed(2) + ' s';
    if (document.activeElement !== $('time')) $('time').value = (state.frame * step).toFixed(2);
  }

  function seek(frame) {
    state.frame = Math.min(F - 1, Math.max(0, Math.round(Number(frame) || 0)));
    redraw();
    return state.frame;
  }

  function select(k) {
    state.selected = k >= 0 && k < R ? k : -1;
    $('detail').hidden = state.selected < 0;
    $('pick').hidden = state.selected >= 0;
    for (const b of $('robots').children) b.setAttribute('aria-pressed', String(Number(b.dataset.robot) === state.selected));
    if (state.selected >= 0) {
      const r = robots[state.selected];
      $('detail-title').textContent = r.name + (r.address ? ' (' + r.address + (r.station ? ', ' + r.station : '') + ')' : '');
      legend($('readings-legend'), [{ name: 'proximity readings (counts) of sensor' }, ...readingSeries(state.selected)]);
      legend($('speeds-legend'), [{ name: 'wheel speeds:' }, ...speedSeries(state.selected)]);
      arrange(); // the plots' width now that they are shown
    }
    redraw();
  }

  function play() {
    if (state.frame >= F - 1) state.frame = 0;
    state.playing = true;
    state.last = performance.now();
    state.carry = 0;
    $('play').innerHTML = pauseIcon;
    $('play').setAttribute('aria-label', 'pause');
    requestAnimationFrame(tick);
  }

  function pause() {
    state.playing = false;
    $('play').innerHTML = playIcon;
    $('play').setAttribute('aria-label', 'play');
  }

  function tick(now) {
    if (!state.playing) return;
    state.carry += (now - state.last) / 1000 * state.speed / step;
    state.last = now;
    const whole = Math.floor(state.carry);
    if (whole > 0) {
      state.carry -= whole;
      seek(state.frame + whole);
      if (state.frame >= F - 1) { pause(); return; }
    }
    requestAnimationFrame(tick);
  }

  // The stage's CSS pixel of a point of the arena, and its pixels per metre (simulation).
  const toCanvas = (x, y) => [px(x), py(y)];
  Object.assign(api, { seek, select, play, pause, toCanvas });
  Object.defineProperty(api, 'frame', { get: () => state.frame });
  Object.defineProperty(api, 'playing', { get: () => state.playing });
  Object.defineProperty(api, 'selected', { get: () => state.selected });
  Object.defineProperty(api, 'scale', { get: () => layout.scale });

  // ---- Robots and contacts as buttons
  robots.forEach((r, k) => {
    const b = document.createElement('button');
    b.dataset.robot = String(k);
    b.setAttribute('aria-pressed', 'false');
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = colours[k % colours.length];
    const name = document.createElement('span');
    name.textContent = r.name + (r.address ? ' ' + r.address : '') + (r.station ? ' ' + r.station : '');
    b.append(swatch, name);
    if (r.travelled_m !== undefined) {
      const figures = document.createElement('span');
      figures.className = 'figures';
      figures.textContent = r.travelled_m.toFixed(2) + ' m, ' + r.obstacle_contacts + ' + ' + r.robot_contacts +
        ' contacts';
      figures.title = r.travelled_m.toFixed(2) + ' m travelled; contacts: ' + r.obstacle_contacts +
        ' with walls or obstacles, ' + r.robot_contacts + ' with robots';
      b.appendChild(figures);
    }
    b.addEventListener('click', () => select(state.selected === k ? -1 : k));
    $('robots').appendChild(b);
  });
  $('pick').textContent = 'Click a robot (on the ' + (simulation ? 'arena' : 'drawing') + ' or its name above) to see ' +
    'its readings and wheel speeds over time.';

  const contacts = meta.contacts || [];
  if (contacts.length) {
    $('contacts-section').hidden = false;
    $('contacts-title').textContent = 'Contacts (' + contacts.length + '): a click goes to 1 s before one';
    for (const c of contacts) {
      const b = document.createElement('button');
      b.textContent = (c.frame * step).toFixed(2) + ' s: ' + contactText(c);
      b.addEventListener('click', () => {
        pause();
        state.frame = Math.max(0, c.frame - Math.round(1 / step));
        select(c.robot);
      });
      $('contacts').appendChild(b);
    }
  }

  // ---- Input
  $('play').addEventListener('click', () => (state.playing ? pause() : play()));
  $('first').addEventListener('click', () => { pause(); seek(0); });
  $('back').addEventListener('click', () => { pause(); seek(state.frame - 1); });
  $('forward').addEventListener('click', () => { pause(); seek(state.frame + 1); });
  $('speed').addEventListener('change', (e) => { state.speed = Number(e.target.value); });
  $('window').addEventListener('change', (e) => { state.window = Number(e.target.value); redraw(); });
  $('time').addEventListener('change', (e) => { pause(); seek(Number(e.target.value) / step); });
  $('time').max = ((F - 1) * step).toFixed(2);

  let dragging = false;
  timeline.addEventListener('pointerdown', (e) => {
    dragging = true;
    timeline.setPointerCapture(e.pointerId);
    pause();
    seek(frameAtTimeline(e));
  });
  timeline.addEventListener('pointermove', (e) => { if (dragging) seek(frameAtTimeline(e)); });
  timeline.addEventListener('pointerup', () => { dragging = false; });
  for (const [canvas, name] of [[readingsPlot, 'readings'], [speedsPlot, 'speeds']]) {
    canvas.addEventListener('click', (e) => { if (plotCache[name]) { pause(); seek(frameAtPlot(canvas, plotCache[name], e)); } });
  }

  stage.addEventListener('click', (e) => {
    const r = stage.getBoundingClientRect();
    const x = e.clientX - r.left - stage.clientLeft, y = e.clientY - r.top - stage.clientTop;
    let best = -1, nearest = Infinity;
    for (const d of api.drawn) {
      const distance = Math.hypot(d.px - x, d.py - y);
      if (distance < nearest) { nearest = distance; best = d.robot; }
    }
    const reach = simulation ? Math.max(14, body.radius * layout.scale * 1.6) : 120;
    select(nearest <= reach ? best : -1);
  });

  document.addEventListener('keydown', (e) => {
    if (e.target && /^(INPUT|SELECT|TEXTAREA)$/.test(e.target.tagName)) return;
    const jump = e.shiftKey ? Math.round(1 / step) : 1;
    if (e.key === ' ') (state.playing ? pause() : play());
    else if (e.key === 'ArrowLeft') { pause(); seek(state.frame - jump); }
    else if (e.key === 'ArrowRight') { pause(); seek(state.frame + jump); }
    else if (e.key === 'Home') { pause(); seek(0); }
    else if (e.key === 'End') { pause(); seek(F - 1); }
    else if (e.key === 'Escape') select(-1);
    else if (/^[0-9]$/.test(e.key) && Number(e.key) < R) select(Number(e.key));
    else return;
    e.preventDefault();
  });

  window.addEventListener('resize', () => { arrange(); redraw(); });

  // A link may name a time and a robot: page.html#t=12.5&robot=2
  const asked = new URLSearchParams(location.hash.slice(1));
  arrange();
  state.frame = Math.min(F - 1, Math.max(0, Math.round((Number(asked.get('t')) || 0) / step)));
  select(asked.has('robot') ? Number(asked.get('robot')) : -1);
  api.ready = true;
})();
