// Parameter-store values for scene.ini on a 640 x 360 stream: the scene's
// own floor rectangle as the calibration (stream pixels; its corners lie on
// whole percent, so the page's percent markers are exact too), and an area of
// interest from (25 %, 15 %) over (95 %, 15 %) and (100 %, 95 %) to (20 %, 95 %).
export const SCENE_PARAMS = {
  WStream: 640, HStream: 360,
  circle0x: 224, circle0y: 162, circle1x: 416, circle1y: 162,
  circle2x: 160, circle2y: 288, circle3x: 480, circle3y: 288,
  AOIcircle0x: 160, AOIcircle0y: 54, AOIcircle1x: 608, AOIcircle1y: 54,
  AOIcircle2x: 640, AOIcircle2y: 342, AOIcircle3x: 128, AOIcircle3y: 342,
  WRectM: 4, HRectM: 3,
  MinNumberOfPeopleForTrigger: 2,
  Sensitivity: 0.35,
  MainLoopTime: 250,
  // A model of the stream's shape sees the whole picture, edges included.
  LandscapeModelFileName: 'blob-480x270.model',
  ModelWidth: 480,
  ModelHeight: 270,
};
