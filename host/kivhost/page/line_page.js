// The line's live page: asks the server for the line's state, draws it, and asks again; the
// server answers as soon as a station writes, or after its wait's bound with the same state.
// Every text goes in through textContent: nothing of the data is ever parsed as HTML.
"use strict";

const page = { generation: 0, state: null, clockOffset: 0, chart: null };

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, String(v));
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function percent(part, whole) {
  return whole ? (100 * part / whole).toFixed(1) + " %" : "-";
}

function yieldText(part, whole) {
  return part + "/" + whole + " (" + percent(part, whole) + ")";
}

function serverNow() { return Date.now() + page.clockOffset; }

function since(text) {
  if (!text) return "";
  const s = Math.max(0, Math.round((serverNow() - Date.parse(text)) / 1000));
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}

function clock(text) {
  if (!text) return "";
  const d = new Date(text);
  return isNaN(d) ? text : d.toLocaleTimeString();
}

function verdictClass(outcome) {
  return "v-" + String(outcome || "").toLowerCase().replace(/ /g, "-");
}

function stationCard(s) {
  const card = el("section", { class: "station", "data-station": s.station, "data-state": s.state });
  card.append(el("h3", {}, el("span", { class: "name" }, s.station + (s.line ? " (" + s.line + ")" : "")),
                 el("span", { class: "state" }, s.state.toUpperCase())));
  if (s.state === "testing") {
    card.append(el("div", { class: "now", "data-serial": s.serial || "" }, "unit " + (s.serial || "?") +
                   ", for ", el("span", { class: "ticking", "data-since": s.unit_started_at }, since(s.unit_started_at))));
    if (s.item)
      card.append(el("div", { class: "now", "data-item": s.item }, "item " + s.item_index + "/" + s.items + ": " +
                     s.item + ", for ", el("span", { class: "ticking", "data-since": s.item_started_at },
                                           since(s.item_started_at))));
  } else if (s.state === "alarm") {
    card.append(el("div", { class: "alarm" }, "alarm: " + s.alarm));
  } else if (s.verdict) {
    card.append(el("div", { class: "now" }, "last unit " + (s.serial || "") + ": ",
                   el("span", { class: verdictClass(s.verdict) }, s.verdict)));
  }
  if (s.operator) card.append(el("div", { class: "note" }, "operator " + s.operator));
  const quiet = (serverNow() - Date.parse(s.updated_at)) / 1000;
  if (s.state === "testing" && quiet > 600)
    card.append(el("div", { class: "stale" }, "no news from the station for " + since(s.updated_at)));
  card.append(el("div", { class: "note" }, "first-pass yield this hour " + yieldText(s.hour.passed, s.hour.units) +
                 ", this shift " + yieldText(s.shift.passed, s.shift.units)));
  const list = el("ol", { class: "latest" });
  for (const u of s.latest)
    list.append(el("li", { "data-serial": u.serial, "data-outcome": u.outcome },
                   el("span", {}, u.serial + "  " + clock(u.ended_at)),
                   el("span", { class: verdictClass(u.outcome) }, u.outcome)));
  card.append(list);
  return card;
}

function drawFailures(failures) {
  const holder = document.getElementById("failures-chart");
  if (page.chart) { page.chart.destroy(); page.chart = null; }
  holder.replaceChildren();
  if (!failures.length || typeof Chart === "undefined") return;
  const canvas = el("canvas", {});
  holder.append(canvas);
  page.chart = new Chart(canvas, {
    type: "bar",
    data: { labels: failures.map(f => f.item),
            datasets: [{ label: "failures", data: failures.map(f => f.count), backgroundColor: "#cf222e" }] },
    options: { indexAxis: "y", animation: false, maintainAspectRatio: false,
               plugins: { legend: { display: false } }, scales: { x: { ticks: { precision: 0 } } } },
  });
}

function render(s) {
  page.state = s;
  page.generation = s.generation;
  page.clockOffset = Date.parse(s.now) - Date.now();
  document.body.dataset.generation = s.generation;
  document.getElementById("database").textContent = s.database;
  const line = s.line;
  document.getElementById("line-yield").textContent = "this shift (since " + clock(s.shift_since) + "): units " +
    line.units + ", first-pass yield " + yieldText(line.first_passed, line.units) + ", final yield " +
    yieldText(line.finally_passed, line.units);
  const stations = document.getElementById("stations");
  stations.replaceChildren(...s.stations.map(stationCard));
  if (!s.stations.length) stations.append(el("p", { class: "note" }, "no station has written its state here yet"));

  const failures = document.getElementById("failures");
  failures.replaceChildren(el("tr", {}, el("th", {}, "item"), el("th", {}, "failures"), el("th", {}, "for example")));
  for (const f of s.failures)
    failures.append(el("tr", { "data-item": f.item }, el("td", {}, f.item), el("td", { class: "num" }, f.count),
                       el("td", {}, f.example)));
  if (!s.failures.length) failures.append(el("tr", {}, el("td", { colspan: 3 }, "none since " + clock(s.failures_since))));
  drawFailures(s.failures);

  const alarms = document.getElementById("alarms");
  alarms.replaceChildren(el("tr", {}, el("th", {}, "station"), el("th", {}, "alarm"), el("th", {}, "since"),
                            el("th", {}, "cleared by")));
  for (const a of s.alarms)
    alarms.append(el("tr", { "data-station": a.station, "data-cleared": a.cleared_by ? "yes" : "no" },
                     el("td", {}, a.station), el("td", {}, a.text), el("td", {}, clock(a.since)),
                     el("td", {}, a.cleared_by ? a.cleared_by + " at " + clock(a.cleared_at) : "not cleared")));
  if (!s.alarms.length) alarms.append(el("tr", {}, el("td", { colspan: 4 }, "none")));
  status(s.error ? "cannot read the database: " + s.error + "; trying again" : "following " + s.follows +
         "; updated " + clock(s.now), Boolean(s.error));
}

function status(text, lost) {
  const e = document.getElementById("status");
  e.textContent = text;
  e.classList.toggle("lost", lost);
}

function tick() {
  for (const e of document.querySelectorAll(".ticking")) e.textContent = since(e.dataset.since);
}

async function follow() {
  for (;;) {
    try {
      const answer = await fetch("state.json?after=" + page.generation, { cache: "no-store" });
      if (!answer.ok) throw new Error("the server answered " + answer.status);
      render(await answer.json());
    } catch (e) {
      status("lost the server (" + e.message + "); trying again", true);
      await new Promise(r => setTimeout(r, 2000));
    }
  }
}

setInterval(tick, 1000);
follow();
