import { describe, expect, it } from "vitest";
import { blockBounds, cropGeometry, outlinePercent } from "./boxes";

describe("blockBounds", () => {
  it.each([
    ["[[10,20],[110,20],[110,60],[10,60]]", { minX: 10, minY: 20, maxX: 110, maxY: 60 }],
    ["[[5,9],[1,30],[7,2]]", { minX: 1, minY: 2, maxX: 7, maxY: 30 }],
    ["[]", null],
    ["not json", null],
    ['{"x":1}', null],
  ])("%s", (coords, bounds) => {
    expect(blockBounds(coords)).toEqual(bounds);
  });
});

describe("cropGeometry", () => {
  it("never enlarges a cut box narrower than the frame", () => {
    const g = cropGeometry({ minX: 100, minY: 200, maxX: 200, maxY: 230 }, 40, 280);
    expect(g).toEqual({
      scale: 1,
      frameWidth: 280,
      frameHeight: 110,
      layerWidth: 180,
      layerHeight: 110,
      imageLeft: -60,
      imageTop: -160,
      outline: { left: 40, top: 40, width: 100, height: 30 },
    });
  });

  it("shrinks a wide cut box to the frame width", () => {
    const g = cropGeometry({ minX: 0, minY: 10, maxX: 580, maxY: 50 }, 30, 320);
    expect(g.layerWidth).toBe(640);
    expect(g.scale).toBe(0.5);
    expect(g.frameHeight).toBe(50);
    expect(g.imageLeft).toBe(30);
  });
});

describe("outlinePercent", () => {
  it("places the box in percent of the natural size", () => {
    expect(outlinePercent({ minX: 100, minY: 50, maxX: 300, maxY: 150 }, 1000, 500)).toEqual({
      left: 10,
      top: 10,
      width: 20,
      height: 20,
    });
  });
});
